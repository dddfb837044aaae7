// SPDX-License-Identifier: LGPL-2.1-or-later
// Non-SASL login (jabber:iq:auth) to a real Prosody with mod_legacyauth, over direct TLS: the
// query is built, written and read back by KorviNonSASLAuthIq.
#include "korvidom_p.h"
#include "korvinonsaslauthiq.h"
#include "korviprosodyserver.h"
#include "korvirawsession.h"

#include <QSslSocket>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::serializeXml;

// The tests share one running server and its account, but each opens a RawSession of its own, so
// no login carries over from one test or data row to the next.
class tst_ProsodyLegacyAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fieldsRequest();
    void login_data();
    void login();

private:
    KorviTest::ProsodyServer m_server;
};

void tst_ProsodyLegacyAuth::initTestCase()
{
    // The module is enabled before start(), so the server offers jabber:iq:auth from its first
    // connection. If a check in this function fails, Qt Test runs none of the tests.
    m_server.enableModule(u"legacyauth"_s);
    QVERIFY2(m_server.registerUser(u"alice"_s, u"wonderland"_s),
             qPrintable(m_server.errorString()));
    QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
}

void tst_ProsodyLegacyAuth::cleanupTestCase()
{
    m_server.stop();
}

void tst_ProsodyLegacyAuth::fieldsRequest()
{
    KorviTest::RawSession session(m_server);
    QVERIFY2(session.connectToServer(), qPrintable(session.errorString()));
    QVERIFY(session.socket().internalSocket()->isEncrypted());
    // The server offers the older login among its features.
    QVERIFY2(!Korvi::Private::firstChildElement(session.features(), u"auth",
                                                u"http://jabber.org/features/iq-auth")
                  .isNull(),
             qPrintable(session.errorString()));

    KorviNonSASLAuthIq request;
    request.setType(KorviIq::Get);
    request.setUsername(u"alice"_s);
    // The reply is matched by the id of the request. The query carries a user name and no
    // password: it asks what a login needs and does not log in.
    const auto reply = session.request(serializeXml(request), request.id());
    QVERIFY2(KorviNonSASLAuthIq::isNonSASLAuthIq(reply), qPrintable(session.errorString()));

    // The answer lists the fields it wants as empty elements.
    KorviNonSASLAuthIq fields;
    fields.parse(reply);
    QCOMPARE(fields.type(), KorviIq::Result);
    QCOMPARE(fields.id(), request.id());
    // Empty strings mean that the answer fills in no values, not even the user name that the
    // request sent.
    QVERIFY(fields.username().isEmpty());
    QVERIFY(fields.password().isEmpty());
    QVERIFY(fields.digest().isEmpty());
}

void tst_ProsodyLegacyAuth::login_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("right password") << u"wonderland"_s << true;
    QTest::newRow("wrong password") << u"looking-glass"_s << false;
}

void tst_ProsodyLegacyAuth::login()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    KorviTest::RawSession session(m_server);
    QVERIFY2(session.connectToServer(), qPrintable(session.errorString()));
    // A plain password only on an encrypted stream.
    QVERIFY(session.socket().internalSocket()->isEncrypted());

    KorviNonSASLAuthIq auth;
    auth.setUsername(u"alice"_s);
    auth.setPassword(password);
    auth.setResource(u"legacy"_s);
    // A refused login is still a reply. A null element means that none came, which is why this is
    // checked before the type.
    const auto reply = session.request(serializeXml(auth), auth.id());
    QVERIFY2(!reply.isNull(), qPrintable(session.errorString()));

    KorviIq answer;
    answer.parse(reply);
    // The row with the wrong password ends here, since the echo below needs a bound resource.
    if (!accepted) {
        QCOMPARE(answer.type(), KorviIq::Error);
        QCOMPARE(answer.error().condition(), KorviStanza::Error::NotAuthorized);
        return;
    }
    QCOMPARE(answer.type(), KorviIq::Result);

    // The login bound the resource: a message to the full JID comes back to this stream.
    const auto self = u"alice@localhost/legacy"_s;
    // The message carries no sender, so the address checked at the end is the one the server put
    // in.
    session.send(
        u"<message to='%1' id='echo' type='chat'><body>hi</body></message>"_s.arg(self).toUtf8());
    // The predicate passes over whatever else the server sends to this stream and picks the
    // message by its id.
    const auto echo = session.waitFor([](const QDomElement &element) {
        return element.tagName() == u"message" && element.attribute(u"id"_s) == u"echo";
    });
    QVERIFY2(!echo.isNull(), qPrintable(session.errorString()));
    QCOMPARE(echo.attribute(u"from"_s), self);
}

QTEST_GUILESS_MAIN(tst_ProsodyLegacyAuth)
#include "tst_prosodylegacyauth.moc"
