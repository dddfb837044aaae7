// SPDX-License-Identifier: LGPL-2.1-or-later
// Which carbon copies the two carbons managers take, by wrapper, sender and the namespaces of
// what it wraps; what they make of them; and how a forged copy is logged.

#include "korvicarbonmanager.h"
#include "korvicarbonmanagerv2.h"
#include "korviclient.h"
#include "korviconfiguration.h"
#include "korvimessage.h"
#include "korvimessagecarbons_p.h"
#include "korvitestsupport.h"
#include "korvixmlwriter_p.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The bare JID of the account. A genuine copy comes from exactly this address, so the tests
// compare other senders against it.
constexpr auto OwnJid = "juliet@capulet.lit";

// What a manager does with a stanza. NotTaken means that handleStanza returns false and nothing is
// logged or reported, so the stanza stays open to other handlers.
enum class Outcome {
    NotTaken,
    // Taken and dropped as forged, with a log line.
    Dropped,
    // The older manager has one signal for each direction. V2 reports both through the client's
    // messageReceived, so copies() can compare the direction only for the older one.
    Sent,
    Received,
};

// The wrapped message has the same sender and recipient in every row, so the direction of a copy
// can come only from the wrapper around it. The parameter changes the namespace of the inner
// message and leaves the forwarded element as it is.
QString forwarded(const QString &messageNs = u"jabber:client"_s)
{
    return u"<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='%1' "
           "from='juliet@capulet.lit/balcony' to='romeo@montague.lit/garden' type='chat'>"
           "<body>Wherefore art thou?</body></message></forwarded>"_s.arg(messageNs);
}

QString carbonMessage(const QString &from, const QString &payload)
{
    // A null string leaves the attribute out altogether, which the row without a sender relies on.
    // The value stands in double quotes, so a sender may contain an apostrophe, as in
    // forgedSenderIsEscapedAndCut.
    const auto fromAttribute = from.isNull() ? QString() : u" from=\"%1\""_s.arg(from);
    return u"<message xmlns='jabber:client'%1 to='juliet@capulet.lit/chamber'>%2</message>"_s.arg(
        fromAttribute, payload);
}

QString wrapper(const QString &tag, const QString &content,
                const QString &ns = u"urn:xmpp:carbons:2"_s)
{
    // %1 appears twice, so the tag fills both the opening and the closing element. Empty content
    // gives a wrapper with nothing forwarded in it.
    return u"<%1 xmlns='%2'>%3</%1>"_s.arg(tag, ns, content);
}

} // namespace

Q_DECLARE_METATYPE(Outcome)

class tst_Carbons : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copies_data();
    void copies();
    void forgedSenderIsEscapedAndCut();
    void features();
    void enableRequest();
};

// Each row gives a stanza and the outcome expected from the older manager and from V2. The two
// differ only where a message holds more than one carbon element.
void tst_Carbons::copies_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<Outcome>("older");
    QTest::addColumn<Outcome>("v2");

    const auto own = QString::fromLatin1(OwnJid);
    const auto sent = wrapper(u"sent"_s, forwarded());
    const auto received = wrapper(u"received"_s, forwarded());
    QTest::newRow("sent, own bare JID") << carbonMessage(own, sent) << Outcome::Sent
                                        << Outcome::Sent;
    QTest::newRow("received, own bare JID")
        << carbonMessage(own, received) << Outcome::Received << Outcome::Received;
    QTest::newRow("private, own bare JID")
        << carbonMessage(own, wrapper(u"private"_s, forwarded())) << Outcome::NotTaken
        << Outcome::NotTaken;
    // The older manager finds the received element behind the private one. V2 goes by what comes
    // first and leaves the stanza alone.
    QTest::newRow("private before received")
        << carbonMessage(own, wrapper(u"private"_s, {}) + received) << Outcome::Received
        << Outcome::NotTaken;
    // With both wrappers present, the older manager prefers "sent" whatever the order, while V2
    // takes the first one, "received".
    QTest::newRow("received before sent")
        << carbonMessage(own, received + sent) << Outcome::Sent << Outcome::Received;
    // The account itself sends copies from its bare JID. One of its own resources is not enough,
    // and neither is the bare domain two rows further down.
    QTest::newRow("received, own full JID")
        << carbonMessage(own + u"/balcony"_s, received) << Outcome::Dropped << Outcome::Dropped;
    QTest::newRow("sent, another account")
        << carbonMessage(u"romeo@montague.lit"_s, sent) << Outcome::Dropped << Outcome::Dropped;
    QTest::newRow("received, own domain")
        << carbonMessage(u"capulet.lit"_s, received) << Outcome::Dropped << Outcome::Dropped;
    // Servers stamp the account in their own spelling.
    QTest::newRow("received, own bare JID in other case")
        << carbonMessage(u"Juliet@Capulet.lit"_s, received) << Outcome::Received
        << Outcome::Received;
    QTest::newRow("received, no from") << carbonMessage({}, received) << Outcome::Dropped
                                       << Outcome::Dropped;
    // The sender is checked before the content: this is dropped and logged even though nothing is
    // forwarded. The same empty wrapper from the own account, in the row "no forwarded", is simply
    // not taken.
    QTest::newRow("forged without forwarded")
        << carbonMessage(u"romeo@montague.lit"_s, wrapper(u"received"_s, {}))
        << Outcome::Dropped << Outcome::Dropped;
    QTest::newRow("older carbons namespace")
        << carbonMessage(own, wrapper(u"received"_s, forwarded(), u"urn:xmpp:carbons:1"_s))
        << Outcome::NotTaken << Outcome::NotTaken;
    QTest::newRow("no forwarded") << carbonMessage(own, wrapper(u"received"_s, {}))
                                  << Outcome::NotTaken << Outcome::NotTaken;
    QTest::newRow("forwarded in another namespace")
        << carbonMessage(own, wrapper(u"received"_s, u"<forwarded xmlns='urn:xmpp:forward:1'>"
                                                       "<message xmlns='jabber:client'/>"
                                                       "</forwarded>"_s))
        << Outcome::NotTaken << Outcome::NotTaken;
    // The wrapper and the forwarded element are right here, but the inner message must be in
    // jabber:client as well.
    QTest::newRow("wrapped message in another namespace")
        << carbonMessage(own, wrapper(u"sent"_s, forwarded(u"jabber:server"_s)))
        << Outcome::NotTaken << Outcome::NotTaken;
    QTest::newRow("no carbon") << carbonMessage(own, u"<body>hi</body>"_s) << Outcome::NotTaken
                               << Outcome::NotTaken;
    // A valid wrapper and the right sender do not help if the outer stanza is an iq.
    QTest::newRow("not a message")
        << u"<iq xmlns='jabber:client' from='juliet@capulet.lit' type='set' id='c1'>%1</iq>"_s.arg(
               received)
        << Outcome::NotTaken << Outcome::NotTaken;
}

void tst_Carbons::copies()
{
    QFETCH(QString, xml);
    QFETCH(Outcome, older);
    QFETCH(Outcome, v2);

    const auto element = KorviTest::streamDom(xml);
    // Every row runs once for each manager, with a new client each time, so no signals or log
    // lines carry over.
    for (const bool isV2 : {false, true}) {
        KorviClient client(KorviClient::NoManagers);
        // The client's own JID has a resource while the copies come from the bare JID, so the
        // managers have to compare without the resource.
        client.configuration().setJid(QString::fromLatin1(OwnJid) + u"/chamber"_s);
        KorviClientExtension *manager = nullptr;
        // Both are created to have typed pointers for the connections below, and the one not under
        // test is deleted at once. After that its pointer is dangling and may be used only in the
        // branch for the matching value of isV2.
        auto *v1Manager = new KorviCarbonManager;
        auto *v2Manager = new KorviCarbonManagerV2;
        if (isV2) {
            delete v1Manager;
            manager = v2Manager;
        } else {
            delete v2Manager;
            manager = v1Manager;
        }
        QVERIFY(client.addExtension(manager));
        QStringList log;
        connect(manager, &KorviLoggable::logMessage, this,
                [&](KorviLogger::MessageType, const QString &text) { log.append(text); });
        QList<KorviMessage> copies;
        bool wasSent = false;
        if (isV2) {
            connect(&client, &KorviClient::messageReceived, this,
                    [&](const KorviMessage &message) { copies.append(message); });
        } else {
            connect(v1Manager, &KorviCarbonManager::messageReceived, this,
                    [&](const KorviMessage &message) { copies.append(message); });
            connect(v1Manager, &KorviCarbonManager::messageSent, this,
                    [&](const KorviMessage &message) {
                        copies.append(message);
                        wasSent = true;
                    });
        }

        const auto expected = isV2 ? v2 : older;
        // The element is passed in directly, so no connection is needed. V2's overload takes a
        // second, optional argument, which is left without a value here.
        const bool taken = isV2 ? v2Manager->handleStanza(element, std::nullopt)
                                : v1Manager->handleStanza(element);
        QCOMPARE(taken, expected != Outcome::NotTaken);
        // Only a dropped copy is logged, and with exactly one line. An ignored stanza and an
        // accepted copy both leave the log empty.
        QCOMPARE(log.size(), expected == Outcome::Dropped ? 1 : 0);
        if (expected == Outcome::Dropped) {
            QVERIFY(log.first().contains(u"CVE-2017-5603"));
        }
        const bool copied = expected == Outcome::Sent || expected == Outcome::Received;
        QCOMPARE(copies.size(), copied ? 1 : 0);
        if (copied) {
            QVERIFY(copies.first().isCarbonForwarded());
            QCOMPARE(copies.first().body(), u"Wherefore art thou?"_s);
            // Sender and recipient come from the forwarded message, not from the wrapper, which
            // went from the bare JID to the chamber.
            QCOMPARE(copies.first().from(), u"juliet@capulet.lit/balcony"_s);
            QCOMPARE(copies.first().to(), u"romeo@montague.lit/garden"_s);
            if (!isV2) {
                QCOMPARE(wasSent, expected == Outcome::Sent);
            }
        }
    }
}

void tst_Carbons::forgedSenderIsEscapedAndCut()
{
    KorviClient client(KorviClient::NoManagers);
    client.configuration().setJid(QString::fromLatin1(OwnJid));
    auto *manager = new KorviCarbonManagerV2;
    QVERIFY(client.addExtension(manager));
    QStringList log;
    connect(manager, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType, const QString &text) { log.append(text); });

    // A sender that tries to end the quoted text, to start a line of its own, and to be long.
    const auto from = u"evil@x/a' trying&#9;&#10;INFO forged line"_s + QString(3000, u'z');
    // The tab and the line feed are written as character references in the sender. XML parsers
    // turn such characters into spaces when they stand literally in an attribute, so they would
    // not reach the manager otherwise.
    const auto xml = carbonMessage(from, wrapper(u"received"_s, forwarded()));
    QVERIFY(manager->handleStanza(KorviTest::streamDom(xml), std::nullopt));
    QCOMPARE(log.size(), 1);
    const auto &line = log.first();
    QVERIFY2(line.startsWith(u"Received carbon copy from attacker or buggy client 'evil@x/a\\' "
                             "trying\\u0009\\u000aINFO forged line"),
             qPrintable(line));
    QVERIFY(line.endsWith(u"...' trying to use CVE-2017-5603."));
    // The sender has more than 3000 characters. It is cut and marked with dots, which keeps the
    // whole line short while its fixed ending stays readable.
    QVERIFY(line.size() < 250);

    // An ordinary JID is logged unchanged.
    QCOMPARE(Korvi::Private::senderForLog(u"romeo@montague.lit/garden"_s),
             u"romeo@montague.lit/garden"_s);
    // A backslash is doubled so that it cannot be mistaken for the start of an escape. The é stays
    // as it is, while the emoji, which UTF-16 stores as the two units d83d and de00, is written as
    // two escapes.
    QCOMPARE(Korvi::Private::senderForLog(u"a\\b\u00e9\U0001F600"_s),
             u"a\\\\b\u00e9\\ud83d\\ude00"_s);
}

void tst_Carbons::features()
{
    KorviCarbonManager older;
    QCOMPARE(older.discoveryFeatures(), QList<QString> {u"urn:xmpp:carbons:2"_s});
    // The always-on manager announces nothing: carbons are asked for, not offered.
    KorviCarbonManagerV2 v2;
    QVERIFY(v2.discoveryFeatures().isEmpty());
    // Carbons count as off in a new manager that has no session yet. The property is read-only for
    // outside code, which can watch the state but not set it.
    QVERIFY(!v2.enabled().value());
    QVERIFY(v2.enabled().isReadOnly());
}

void tst_Carbons::enableRequest()
{
    Korvi::Private::CarbonEnableIq iq;
    QCOMPARE(iq.type(), KorviIq::Set);
    // The request is written out and parsed again, so the checks work on elements and attributes
    // and do not depend on how the text is formatted.
    const auto written = KorviTest::xmlToDom(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
    QCOMPARE(written.attribute(u"type"_s), u"set"_s);
    // Without a recipient the server handles the request for the sender's own account.
    QVERIFY(!written.hasAttribute(u"to"_s));
    const auto enable = written.firstChildElement();
    QCOMPARE(enable.tagName(), u"enable"_s);
    QCOMPARE(enable.namespaceURI(), u"urn:xmpp:carbons:2"_s);
    QVERIFY(!enable.hasChildNodes());
}

QTEST_GUILESS_MAIN(tst_Carbons)
#include "tst_carbons.moc"
