// SPDX-License-Identifier: LGPL-2.1-or-later
// The Jingle IQ: what it writes for each combination of its fields, what it reads from IQs as
// peers send them (session-info states, reasons, Muji, wrong namespaces and actions), the coupled
// setters, and that the secrets of a session-initiate stay out of the log.
#include "korviclient.h"
#include "korvijingleiq.h"
#include "korvijinglertpencryption.h"
#include "korvilogger.h"
#include "korvitestclient.h"
#include "korvitestsupport.h"

#include <QHostAddress>
#include <QTest>
#include <QXmlStreamWriter>

#include <functional>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;
using KorviTest::canonicalXml;
using KorviTest::xmlToDom;
using Iq = KorviJingleIq;

// Lets the tables carry an action as a column value through addColumn and QFETCH. The macro
// belongs at global scope, so it stands outside the unnamed namespace below.
Q_DECLARE_METATYPE(KorviJingleIq::Action)

namespace {

// A plain character pointer, so the rows turn it into a QString with fromLatin1 before they put it
// into their XML.
constexpr auto Info = "urn:xmpp:jingle:apps:rtp:info:1";

// Returns the whole IQ element as text. Both this and parsedIq go through a KorviIq reference, so
// the tests use the interface that all IQs share.
QString writtenIq(const Iq &iq)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    static_cast<const KorviIq &>(iq).toXml(&writer);
    return xml;
}

// The "jingle" element of the written IQ, in a canonical form.
QString writtenJingle(const Iq &iq)
{
    // Taking the first child drops the IQ's own attributes from the comparison. write() sends its
    // expected text through canonicalXml as well, so both sides have the same form.
    return canonicalXml(xmlToDom(writtenIq(iq)).firstChildElement());
}

// Reads an IQ from the text of its child, put unchanged into a fixed wrapper. An empty text
// therefore gives an IQ with no child at all, which the "no jingle child" row relies on.
Iq parsedIq(const QString &jingle)
{
    Iq iq;
    static_cast<KorviIq &>(iq).parse(
        xmlToDom(u"<iq xmlns='jabber:client' type='set' id='j1'>"_s + jingle + u"</iq>"_s));
    return iq;
}

// Turns the optional state into one word or phrase, so that a table can hold it in a QString
// column and a failed comparison prints something readable. An IQ without a state gives "none".
QString describe(const std::optional<Iq::RtpSessionState> &state)
{
    if (!state) {
        return u"none"_s;
    }
    return std::visit(
        [](const auto &value) -> QString {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Iq::RtpSessionStateActive>) {
                return u"active"_s;
            } else if constexpr (std::is_same_v<T, Iq::RtpSessionStateHold>) {
                return u"hold"_s;
            } else if constexpr (std::is_same_v<T, Iq::RtpSessionStateUnhold>) {
                return u"unhold"_s;
            } else if constexpr (std::is_same_v<T, Iq::RtpSessionStateRinging>) {
                return u"ringing"_s;
            } else {
                // This last branch is for the muting state, the one with isMute, creator and name:
                // {true, Responder, "voice"} becomes "mute responder 'voice'". A new kind of state
                // needs its own branch above, or it ends up here and does not compile unless it
                // has those three members.
                return u"%1 %2 '%3'"_s.arg(value.isMute ? u"mute"_s : u"unmute"_s,
                                           value.creator == Iq::Initiator ? u"initiator"_s
                                                                          : u"responder"_s,
                                           value.name);
            }
        },
        *state);
}

// The Muji row in write_data spells out exactly these values as XML, so a change here must be made
// there too. No channel count is set, and that XML has no attribute for one.
Iq::Content voiceContent()
{
    KorviJinglePayloadType opus;
    opus.setId(111);
    opus.setName(u"opus"_s);
    opus.setClockrate(48000);
    Iq::Content content;
    content.setCreator(u"initiator"_s);
    content.setName(u"voice"_s);
    content.setDescriptionMedia(u"audio"_s);
    content.addPayloadType(opus);
    return content;
}

} // namespace

class tst_JingleIq : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs each slot ending in _data with the test of the same name, fills the table
    // first and then calls the test once for each row.
    void write_data();
    void write();
    void parse_data();
    void parse();
    void roundTrip();
    void coupledSetters();
    void actionOutOfRange();
    void secretsMaskedInLog();
};

void tst_JingleIq::write_data()
{
    // The column holds a function rather than a finished IQ. write() applies it to a fresh
    // KorviJingleIq, so a row states only what differs from the defaults.
    QTest::addColumn<std::function<void(Iq &)>>("build");
    QTest::addColumn<QString>("jingle");

    // The content comes first and the attributes second, the reverse of their places in the text.
    // Both go into a single arg() call, so a percent sign inside one of them is not taken for a
    // placeholder.
    const auto jingle = [](const QString &inner, const QString &attributes) {
        return u"<jingle xmlns='urn:xmpp:jingle:1' %1>%2</jingle>"_s.arg(attributes, inner);
    };

    // Pins the defaults: an untouched IQ writes content-accept and an empty sid. The parser falls
    // back to the same action when it cannot read one.
    QTest::newRow("default") << std::function<void(Iq &)>([](Iq &) {})
                             << jingle({}, u"action='content-accept' sid=''"_s);
    QTest::newRow("empty initiator and responder omitted, empty sid written")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setAction(Iq::SessionInitiate);
               iq.setInitiator(u"juliet@capulet.example/balcony"_s);
               iq.setResponder({});
           })
        << jingle({}, u"action='session-initiate' initiator='juliet@capulet.example/balcony' "
                      "sid=''"_s);
    // No action is set here, nor in the next three rows. The session-info in the expected text
    // comes from setRtpSessionState alone.
    QTest::newRow("muted content")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setInitiator(u"juliet@capulet.example/balcony"_s);
               iq.setSid(u"a73sjjvkla37jfea"_s);
               iq.setRtpSessionState(Iq::RtpSessionStateMuting {true, Iq::Initiator, u"voice"_s});
           })
        << jingle(u"<mute xmlns='%1' creator='initiator' name='voice'/>"_s.arg(
                      QString::fromLatin1(Info)),
                  u"action='session-info' initiator='juliet@capulet.example/balcony' "
                  "sid='a73sjjvkla37jfea'"_s);
    // An empty name leaves its attribute out, while the creator is still written.
    QTest::newRow("unmute without a name")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setRtpSessionState(Iq::RtpSessionStateMuting {false, Iq::Responder, {}});
           })
        << jingle(u"<unmute xmlns='%1' creator='responder'/>"_s.arg(QString::fromLatin1(Info)),
                  u"action='session-info' sid=''"_s);
    QTest::newRow("ringing")
        << std::function<void(Iq &)>([](Iq &iq) { iq.setRtpSessionState(Iq::RtpSessionStateRinging()); })
        << jingle(u"<ringing xmlns='%1'/>"_s.arg(QString::fromLatin1(Info)),
                  u"action='session-info' sid=''"_s);
    QTest::newRow("hold")
        << std::function<void(Iq &)>([](Iq &iq) { iq.setRtpSessionState(Iq::RtpSessionStateHold()); })
        << jingle(u"<hold xmlns='%1'/>"_s.arg(QString::fromLatin1(Info)),
                  u"action='session-info' sid=''"_s);
    // The setters run in the order reason, content, room, but the output has room, content,
    // reason. The written order does not depend on the order of the calls.
    QTest::newRow("reason after the contents, Muji room first")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setAction(Iq::SessionTerminate);
               iq.setSid(u"s1"_s);
               iq.setActionReason(KorviJingleReason(KorviJingleReason::Success, u"Bye"_s, {}));
               iq.addContent(voiceContent());
               iq.setMujiGroupChatJid(u"room@muc.example"_s);
           })
        << jingle(u"<muji xmlns='urn:xmpp:jingle:muji:0' room='room@muc.example'/>"
                  "<content creator='initiator' name='voice'>"
                  "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
                  "<payload-type id='111' name='opus' clockrate='48000'/></description></content>"
                  "<reason><success/><text>Bye</text></reason>"_s,
                  u"action='session-terminate' sid='s1'"_s);
    // reason() hands out the stored record for editing, but filling it does not mark the IQ as
    // having a reason. It takes setActionReason for the element to be written.
    QTest::newRow("reason record filled alone is not written")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setAction(Iq::SessionTerminate);
               iq.reason().setType(KorviJingleReason::Decline);
           })
        << jingle({}, u"action='session-terminate' sid=''"_s);
    // The action stays at its default, which shows that setActionReason does not touch it, unlike
    // the setter of the session state.
    QTest::newRow("reason set and taken away again")
        << std::function<void(Iq &)>([](Iq &iq) {
               iq.setActionReason(KorviJingleReason(KorviJingleReason::Busy, {}, {}));
               iq.setActionReason(std::nullopt);
           })
        << jingle({}, u"action='content-accept' sid=''"_s);
}

void tst_JingleIq::write()
{
    QFETCH(std::function<void(Iq &)>, build);
    QFETCH(QString, jingle);

    Iq iq;
    build(iq);
    const auto element = xmlToDom(writtenIq(iq));
    // No row sets a type, so this checks the default of the IQ itself, which writtenJingle leaves
    // out of its comparison.
    QCOMPARE(element.attribute(u"type"_s), u"get"_s);
    // The list must match completely, so a second child next to the jingle element would fail
    // here.
    QCOMPARE(KorviTest::childTagNames(element), QStringList {u"jingle"_s});
    QCOMPARE(writtenJingle(iq), canonicalXml(xmlToDom(jingle)));
}

void tst_JingleIq::parse_data()
{
    QTest::addColumn<QString>("jingle");
    QTest::addColumn<Iq::Action>("action");
    QTest::addColumn<QString>("sid");
    QTest::addColumn<int>("contents");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("muji");

    const auto info = QString::fromLatin1(Info);
    // Without a jingle child the fields keep their defaults, so this row expects the same action
    // as the default row of write_data.
    QTest::newRow("no jingle child") << QString() << Iq::ContentAccept << QString() << 0
                                     << QString() << u"none"_s << QString();
    // When there are several state elements, the last one that can be read wins.
    QTest::newRow("hold then active")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-info' sid='s'>"
           "<hold xmlns='%1'/><active xmlns='%1'/></jingle>"_s.arg(info)
        << Iq::SessionInfo << u"s"_s << 0 << QString() << u"active"_s << QString();
    // The mute cannot be used without its creator, and it does not clear what was read before it:
    // the ringing stays.
    QTest::newRow("mute without creator ignored")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-info' sid='s'>"
           "<ringing xmlns='%1'/><mute xmlns='%1' name='voice'/></jingle>"_s.arg(info)
        << Iq::SessionInfo << u"s"_s << 0 << QString() << u"ringing"_s << QString();
    // An unknown element in the info namespace is passed over and leaves the mute before it in
    // place.
    QTest::newRow("mute of the responder")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-info' sid='s'>"
           "<mute xmlns='%1' creator='responder' name='voice'/><other xmlns='%1'/></jingle>"_s.arg(
               info)
        << Iq::SessionInfo << u"s"_s << 0 << QString() << u"mute responder 'voice'"_s
        << QString();
    // The creator is matched by exact case. With no earlier state to keep, the result is "none".
    QTest::newRow("unmute with a creator in capitals ignored")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-info' sid='s'>"
           "<unmute xmlns='%1' creator='Initiator'/></jingle>"_s.arg(info)
        << Iq::SessionInfo << u"s"_s << 0 << QString() << u"none"_s << QString();
    // Parsing keeps the action that the peer sent, whereas setRtpSessionState would turn it into
    // session-info.
    QTest::newRow("state does not change the action")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-accept' sid='s'>"
           "<unhold xmlns='%1'/></jingle>"_s.arg(info)
        << Iq::SessionAccept << u"s"_s << 0 << QString() << u"unhold"_s << QString();
    // Action names are case-sensitive too. An unreadable action does not fail the parse: it
    // becomes content-accept, and the sid is still read.
    QTest::newRow("action in the wrong case")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='Session-Initiate' sid='s'/>"_s
        << Iq::ContentAccept << u"s"_s << 0 << QString() << u"none"_s << QString();
    QTest::newRow("unknown action")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-destroy' sid='s'/>"_s
        << Iq::ContentAccept << u"s"_s << 0 << QString() << u"none"_s << QString();
    QTest::newRow("missing action") << u"<jingle xmlns='urn:xmpp:jingle:1' sid='s'/>"_s
                                    << Iq::ContentAccept << u"s"_s << 0 << QString()
                                    << u"none"_s << QString();
    // The reason column uses the form "type: text" that parse() builds from the IQ; an empty
    // column means that no reason is expected.
    QTest::newRow("contents, reason and Muji")
        << u"<jingle xmlns='urn:xmpp:jingle:1' action='session-terminate' sid='s'>"
           "<muji xmlns='urn:xmpp:jingle:muji:0' room='r@muc.example'/>"
           "<content creator='initiator' name='a'/><content creator='initiator' name='b'/>"
           "<reason><busy/><text>On the phone</text></reason></jingle>"_s
        << Iq::SessionTerminate << u"s"_s << 2 << u"busy: On the phone"_s << u"none"_s
        << u"r@muc.example"_s;
    // Only part of the element is read in this case: action and sid are taken, but the content and
    // the reason are not, hence 0 contents and an empty reason.
    QTest::newRow("jingle in a foreign namespace")
        << u"<jingle xmlns='urn:example:other' action='session-terminate' sid='s'>"
           "<content creator='initiator' name='a'/><reason><busy/></reason></jingle>"_s
        << Iq::SessionTerminate << u"s"_s << 0 << QString() << u"none"_s << QString();
}

void tst_JingleIq::parse()
{
    QFETCH(QString, jingle);
    QFETCH(Iq::Action, action);
    QFETCH(QString, sid);
    QFETCH(int, contents);
    QFETCH(QString, reason);
    QFETCH(QString, state);
    QFETCH(QString, muji);

    const auto iq = parsedIq(jingle);
    QCOMPARE(iq.action(), action);
    QCOMPARE(iq.sid(), sid);
    QCOMPARE(iq.contents().size(), contents);
    const auto actionReason = iq.actionReason();
    // Checks presence before the value is used below, so a missing reason fails here and is never
    // dereferenced.
    QCOMPARE(actionReason.has_value(), !reason.isEmpty());
    if (actionReason) {
        // Only busy has a word of its own. Other types all give "other", so a row with another
        // type needs a new case here to be told apart.
        QCOMPARE(u"%1: %2"_s.arg(actionReason->type() == KorviJingleReason::Busy ? u"busy"_s
                                                                                  : u"other"_s,
                                 actionReason->text()),
                 reason);
    }
    QCOMPARE(describe(iq.rtpSessionState()), state);
    // ringing() must agree with the state in every row, including those where the state is absent.
    QCOMPARE(iq.ringing(), state == u"ringing");
    QCOMPARE(iq.mujiGroupChatJid(), muji);
}

void tst_JingleIq::roundTrip()
{
    auto content = voiceContent();
    KorviJingleCandidate candidate;
    candidate.setComponent(1);
    candidate.setFoundation(u"1"_s);
    candidate.setHost(QHostAddress(u"192.0.2.1"_s));
    candidate.setPort(3478);
    candidate.setProtocol(u"udp"_s);
    candidate.setId(u"c1"_s);
    content.addTransportCandidate(candidate);
    content.setTransportUser(u"8hhy"_s);
    content.setTransportPassword(u"asd88fgpdd777uzjYhagZg"_s);

    Iq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(u"romeo@montague.example/orchard"_s);
    iq.setAction(Iq::SessionInitiate);
    iq.setInitiator(u"juliet@capulet.example/balcony"_s);
    iq.setSid(u"a73sjjvkla37jfea"_s);
    iq.setContents({content});
    iq.setMujiGroupChatJid(u"room@muc.example"_s);

    // Two texts are compared at the end, so a field lost while reading is missing from the second.
    // A field lost already in the first writing would be missing from both, which is why some
    // values are also checked directly.
    const auto xml = writtenIq(iq);
    Iq parsed;
    static_cast<KorviIq &>(parsed).parse(xmlToDom(xml));
    QVERIFY(Iq::isJingleIq(xmlToDom(xml)));
    QCOMPARE(parsed.action(), Iq::SessionInitiate);
    QCOMPARE(parsed.initiator(), iq.initiator());
    QCOMPARE(parsed.contents().constFirst().transportPassword(), u"asd88fgpdd777uzjYhagZg"_s);
    QCOMPARE(writtenIq(parsed), xml);
}

void tst_JingleIq::coupledSetters()
{
    // Only a state makes the IQ a session-info; taking it away keeps the action.
    Iq iq;
    iq.setAction(Iq::SessionInitiate);
    iq.setRtpSessionState(std::nullopt);
    QCOMPARE(iq.action(), Iq::SessionInitiate);
    QVERIFY(!iq.rtpSessionState());
    iq.setRtpSessionState(Iq::RtpSessionStateActive());
    QCOMPARE(iq.action(), Iq::SessionInfo);

    // Ringing replaces or removes any state, without touching the action.
    iq.setAction(Iq::SessionAccept);
    iq.setRtpSessionState(Iq::RtpSessionStateHold());
    // Setting the hold state has just made this a session-info. The action is put back so that the
    // check after setRinging(true) can show that ringing leaves it alone.
    iq.setAction(Iq::SessionAccept);
    QVERIFY(!iq.ringing());
    iq.setRinging(false);
    QVERIFY(!iq.rtpSessionState());
    iq.setRinging(true);
    QVERIFY(iq.ringing());
    QCOMPARE(iq.action(), Iq::SessionAccept);

    // A cleared action reason keeps the stored record; copies do not share changes.
    iq.setActionReason(KorviJingleReason(KorviJingleReason::Gone, u"left"_s, {}));
    // Taken while the reason is still set, so the later changes to iq can be compared with an
    // untouched copy.
    const auto copy = iq;
    iq.setActionReason(std::nullopt);
    QVERIFY(!iq.actionReason());
    QCOMPARE(iq.reason().text(), u"left"_s);
    QCOMPARE(copy.actionReason()->type(), KorviJingleReason::Gone);
    iq.reason().setText(u"changed"_s);
    QCOMPARE(copy.reason().text(), u"left"_s);
}

void tst_JingleIq::actionOutOfRange()
{
    Iq iq;
    // The setter accepts the value, and the exception is expected only from writing. This line is
    // outside the macro, so a throw here would fail the test.
    iq.setAction(static_cast<Iq::Action>(15));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, writtenIq(iq));
}

void tst_JingleIq::secretsMaskedInLog()
{
    auto content = voiceContent();
    content.setTransportUser(u"8hhy"_s);
    content.setTransportPassword(u"asd88fgpdd777uzjYhagZg"_s);
    KorviJingleCandidate candidate;
    candidate.setComponent(1);
    candidate.setHost(QHostAddress(u"192.0.2.1"_s));
    candidate.setPort(3478);
    content.addTransportCandidate(candidate);
    KorviJingleRtpCryptoElement crypto;
    crypto.setTag(1);
    crypto.setCryptoSuite(u"AES_CM_128_HMAC_SHA1_80"_s);
    // The check below searches for the part between "inline:" and the first bar, so the key is
    // found in the log even if what follows it has changed.
    crypto.setKeyParams(u"inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32"_s);
    KorviJingleRtpEncryption encryption;
    encryption.setCryptoElements({crypto});
    content.setRtpEncryption(encryption);

    Iq iq;
    iq.setType(KorviIq::Set);
    iq.setTo(u"romeo@montague.example/orchard"_s);
    iq.setAction(Iq::SessionInitiate);
    iq.setSid(u"s1"_s);
    iq.addContent(content);

    KorviClient client(KorviClient::NoManagers);
    KorviLogger logger;
    // With signal logging each entry arrives through the message signal, where the test can
    // collect it.
    logger.setLoggingType(KorviLogger::SignalLogging);
    QStringList lines;
    // Logger and receiver live in the same thread, so the lambda runs during send() and the list
    // can be read directly afterwards.
    connect(&logger, &KorviLogger::message, this,
            [&lines](KorviLogger::MessageType type, const QString &text) {
                // Entries of other types are dropped, as an unconnected client may report more
                // than the stanza, and the test counts exactly one line.
                if (type == KorviLogger::SentMessage) {
                    lines.append(text);
                }
            });
    client.setLogger(&logger);
    // Not connected: written as in a session, the attempt is logged all the same.
    KorviTest::writeWithoutSession(client);
    client.send(std::move(iq));

    QCOMPARE(lines.size(), 1);
    // Shows that the collected line really is this IQ. Without it, the checks for missing secrets
    // would also pass on an unrelated line.
    QVERIFY2(lines[0].contains(u"session-initiate"_s), qPrintable(lines[0]));
    QVERIFY2(!lines[0].contains(u"asd88fgpdd777uzjYhagZg"_s), qPrintable(lines[0]));
    QVERIFY2(!lines[0].contains(u"WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"_s),
             qPrintable(lines[0]));
    // The masking must be narrow: the user name stays readable while the password next to it is
    // hidden.
    QVERIFY2(lines[0].contains(u"ufrag=\"8hhy\""_s), qPrintable(lines[0]));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_JingleIq)
#include "tst_jingleiq.moc"
