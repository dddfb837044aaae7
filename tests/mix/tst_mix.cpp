// SPDX-License-Identifier: LGPL-2.1-or-later
// MIX value elements.
#include "korvimixinvitation.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

QDomElement parseXml(const QString &xml)
{
    // Documents stay alive for the whole run, so returned elements never dangle.
    static QList<QDomDocument> documents;
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("test XML does not parse: %s", qPrintable(xml));
    }
    documents.append(document);
    return document.documentElement();
}

KorviMixInvitation invitation(const QString &inviter, const QString &invitee,
                              const QString &channel, const QString &token)
{
    KorviMixInvitation result;
    result.setInviterJid(inviter);
    result.setInviteeJid(invitee);
    result.setChannelJid(channel);
    result.setToken(token);
    return result;
}

} // namespace

class tst_Mix : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void invitationWrite_data();
    void invitationWrite();
    void invitationParse_data();
    void invitationParse();
    void invitationRecognition_data();
    void invitationRecognition();
};

void tst_Mix::invitationWrite_data()
{
    QTest::addColumn<KorviMixInvitation>("invitation");
    QTest::addColumn<QString>("xml");

    QTest::newRow("all fields")
        << invitation(u"hag66@shakespeare.example"_s, u"cat@shakespeare.example"_s,
                      u"coven@mix.shakespeare.example"_s, u"ABCDEF"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><inviter>hag66@shakespeare.example"
           "</inviter><invitee>cat@shakespeare.example</invitee><channel>"
           "coven@mix.shakespeare.example</channel><token>ABCDEF</token></invitation>"_s;
    QTest::newRow("channel and token only")
        << invitation({}, {}, u"coven@mix.shakespeare.example"_s, u"ABCDEF"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><channel>coven@mix.shakespeare.example"
           "</channel><token>ABCDEF</token></invitation>"_s;
    QTest::newRow("empty") << KorviMixInvitation()
                           << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"/>"_s;
    QTest::newRow("text needing escapes")
        << invitation({}, {}, {}, u"<a&b>"_s)
        << u"<invitation xmlns=\"urn:xmpp:mix:misc:0\"><token>&lt;a&amp;b&gt;</token>"
           "</invitation>"_s;
}

void tst_Mix::invitationWrite()
{
    QFETCH(KorviMixInvitation, invitation);
    QFETCH(QString, xml);

    QCOMPARE(QString::fromUtf8(Korvi::Private::serializeXml(invitation)), xml);

    KorviMixInvitation readBack;
    readBack.parse(parseXml(xml));
    QCOMPARE(readBack.inviterJid(), invitation.inviterJid());
    QCOMPARE(readBack.inviteeJid(), invitation.inviteeJid());
    QCOMPARE(readBack.channelJid(), invitation.channelJid());
    QCOMPARE(readBack.token(), invitation.token());
}

void tst_Mix::invitationParse_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("inviter");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("token");

    QTest::newRow("children in a foreign namespace")
        << u"<invitation xmlns='urn:xmpp:mix:misc:0'><inviter xmlns='urn:example:other'>"
           "hag66@shakespeare.example</inviter><channel xmlns='urn:example:other'>"
           "coven@mix.shakespeare.example</channel></invitation>"_s
        << u"hag66@shakespeare.example"_s << u"coven@mix.shakespeare.example"_s << QString();
    QTest::newRow("first child of a name wins")
        << u"<invitation xmlns='urn:xmpp:mix:misc:0'><token>first</token><token>second</token>"
           "</invitation>"_s
        << QString() << QString() << u"first"_s;
    QTest::newRow("own name not checked")
        << u"<x xmlns='urn:example:other'><channel>c@mix.example</channel></x>"_s << QString()
        << u"c@mix.example"_s << QString();
}

void tst_Mix::invitationParse()
{
    QFETCH(QString, xml);
    QFETCH(QString, inviter);
    QFETCH(QString, channel);
    QFETCH(QString, token);

    // Reading replaces every field, also those the element lacks.
    auto result = invitation(u"old"_s, u"old"_s, u"old"_s, u"old"_s);
    result.parse(parseXml(xml));
    QCOMPARE(result.inviterJid(), inviter);
    QVERIFY(result.inviteeJid().isEmpty());
    QCOMPARE(result.channelJid(), channel);
    QCOMPARE(result.token(), token);
}

void tst_Mix::invitationRecognition_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("invitation") << u"<invitation xmlns='urn:xmpp:mix:misc:0'/>"_s << true;
    QTest::newRow("other namespace") << u"<invitation xmlns='urn:xmpp:mix:core:1'/>"_s << false;
    QTest::newRow("other name") << u"<invite xmlns='urn:xmpp:mix:misc:0'/>"_s << false;
    QTest::newRow("no namespace") << u"<invitation/>"_s << false;
}

void tst_Mix::invitationRecognition()
{
    QFETCH(QString, xml);
    QFETCH(bool, recognised);
    QCOMPARE(KorviMixInvitation::isMixInvitation(parseXml(xml)), recognised);
}

QTEST_GUILESS_MAIN(tst_Mix)
#include "tst_mix.moc"
