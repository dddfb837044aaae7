// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitestsupport.h"
#include "korviuri.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Uri;

namespace {

// Flattens key ids for describe(): {A, B} gives "A,B". An empty list gives an empty string, which
// the add() helper there then leaves out of the text.
QString joined(const QList<QString> &list)
{
    return list.join(u',');
}

// A canonical text of a query value: the action, then every non-empty member as name=value.
QString describe(const std::any &query)
{
    // Each piece goes into this list and the pieces are joined with spaces at the end. Values are
    // not quoted, so the text serves for comparing and reading in failure output, not for parsing
    // back.
    QStringList parts;
    // Captures parts by reference, so the order of the calls is the order of the text. Null and
    // empty strings are both skipped: a member that was never set and one set to "" look the same
    // to the tests.
    const auto add = [&parts](const QString &name, const QString &value) {
        if (!value.isEmpty()) {
            parts << name + u'=' + value;
        }
    };

    // The empty std::any comes first so that having no query gets a text of its own, distinct from
    // "(other type)". The pointer form of std::any_cast used below returns null on a type mismatch
    // instead of throwing, and it matches the exact stored type, so the order of the remaining
    // branches does not matter.
    if (!query.has_value()) {
        return u"(none)"_s;
    } else if (const auto *command = std::any_cast<Command>(&query)) {
        parts << u"command"_s;
        add(u"node"_s, command->node);
        add(u"action"_s, command->action);
    } else if (const auto *invite = std::any_cast<Invite>(&query)) {
        parts << u"invite"_s;
        add(u"jid"_s, invite->jid);
        add(u"password"_s, invite->password);
    } else if (const auto *join = std::any_cast<Join>(&query)) {
        parts << u"join"_s;
        add(u"password"_s, join->password);
    } else if (const auto *login = std::any_cast<Login>(&query)) {
        parts << u"login"_s;
        add(u"password"_s, login->password);
    } else if (const auto *message = std::any_cast<Message>(&query)) {
        parts << u"message"_s;
        add(u"subject"_s, message->subject);
        add(u"body"_s, message->body);
        add(u"thread"_s, message->thread);
        add(u"id"_s, message->id);
        add(u"from"_s, message->from);
        // The type is tested for presence, not for its number, and then shown as the enumerator's
        // integer. Expected texts must therefore be built from the same enumerator, as
        // parse_data() does.
        if (message->type) {
            parts << u"type=%1"_s.arg(int(*message->type));
        }
    } else if (std::any_cast<Register>(&query)) {
        parts << u"register"_s;
    } else if (std::any_cast<Remove>(&query)) {
        parts << u"remove"_s;
    } else if (const auto *roster = std::any_cast<Roster>(&query)) {
        parts << u"roster"_s;
        add(u"name"_s, roster->name);
        add(u"group"_s, roster->group);
    } else if (std::any_cast<Subscribe>(&query)) {
        parts << u"subscribe"_s;
    } else if (const auto *trust = std::any_cast<TrustMessage>(&query)) {
        parts << u"trust-message"_s;
        add(u"encryption"_s, trust->encryption);
        add(u"trust"_s, joined(trust->trustKeyIds));
        add(u"distrust"_s, joined(trust->distrustKeyIds));
    } else if (std::any_cast<Unregister>(&query)) {
        parts << u"unregister"_s;
    } else if (std::any_cast<Unsubscribe>(&query)) {
        parts << u"unsubscribe"_s;
    } else if (const auto *custom = std::any_cast<CustomQuery>(&query)) {
        // The action name is glued to the prefix, so an empty name still leaves "custom:" at the
        // front. Parameters bypass add() because their empty names and values count: an empty
        // action with the parameters a and b gives "custom: a= b=", and a wholly empty parameter
        // shows as "=".
        parts << u"custom:"_s + custom->query;
        for (const auto &[key, value] : custom->parameters) {
            // A parameter without value is shown as "key=" to keep it visible.
            parts << key + u'=' + value;
        }
    } else {
        // Reached by a value such as the int in write_data(); a fixed text lets write() compare
        // such a query before and after like the others.
        return u"(other type)"_s;
    }
    return parts.join(u' ');
}

// The URI held in a file of tests/data/utils/uris.
QString uriFixture(const QString &name)
{
    // The name is relative to the fixture directory that roundTrip_data() also lists, so a fixture
    // named in parse_data() is run through both tests.
    QFile file(KorviTest::dataPath(u"utils/uris/"_s + name));
    // Aborts the whole run on an unreadable fixture. Returning an empty string instead would
    // quietly test another input, and QFAIL cannot be used here because it returns without a
    // value.
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Missing fixture %s", qPrintable(name));
    }
    // Trimming drops the line end that closes a text file. It also strips other white space at
    // both ends, so a fixture cannot hold a URI whose outer white space matters.
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Builds a URI through the setters alone, so the tests that use it do not depend on the parser.
// Taking std::any by value lets callers pass a query struct such as Join directly; it is wrapped
// on the way in and then moved.
KorviUri uri(const QString &jid, std::any query)
{
    KorviUri uri;
    uri.setJid(jid);
    uri.setQuery(std::move(query));
    return uri;
}

} // namespace

// Checks reading and writing of XMPP URIs from both sides: parse() goes from text to values and
// back, write() from values to text, and roundTrip() demands only that reading and writing agree
// with each other. Qt Test calls the matching _data() slot first and then runs the test once per
// row, so the names and types of the columns must agree with the QFETCH lines. Queries are held in
// std::any, which has no comparison, so they are compared through describe().
class tst_Uri : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void parseErrors_data();
    void parseErrors();
    void write_data();
    void write();
    void roundTrip_data();
    void roundTrip();
    void valueSemantics();
};

// Each row gives the input, the decoded JID, the describe() text and the written URI, in the order
// of the columns. All four are QString, so swapped cells are not caught by the type check and show
// up only as failing comparisons.
void tst_Uri::parse_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("jid");
    QTest::addColumn<QString>("query");
    // What toString() gives for the parsed URI.
    QTest::addColumn<QString>("written");

    QTest::newRow("bare host") << u"xmpp:host"_s << u"host"_s << u"(none)"_s << u"xmpp:host"_s;
    // A "?" with nothing after it counts as no query at all, so it is not written back.
    QTest::newRow("empty query") << u"xmpp:host?"_s << u"host"_s << u"(none)"_s << u"xmpp:host"_s;
    QTest::newRow("fragment not read")
        << u"xmpp:host#top"_s << u"host"_s << u"(none)"_s << u"xmpp:host"_s;
    QTest::newRow("message body") << u"xmpp:host?message;body=Hello%20World"_s << u"host"_s
                                  << u"message body=Hello World"_s
                                  << u"xmpp:host?message;body=Hello%20World"_s;
    // Three orders meet in this row: the input's own, the one describe() uses (subject, body,
    // thread, id, from) and the one the writer uses (from, id, subject, body, thread). A new
    // parameter needs its place in the last two.
    QTest::newRow("message parameters reordered")
        << u"xmpp:host?message;thread=t1;body=Hi;from=a@b;subject=S;id=m1"_s << u"host"_s
        << u"message subject=S body=Hi thread=t1 id=m1 from=a@b"_s
        << u"xmpp:host?message;from=a@b;id=m1;subject=S;body=Hi;thread=t1"_s;
    // The number comes from the enumerator, so the row stays right if the enum's values change.
    QTest::newRow("message type written after the id")
        << u"xmpp:host?message;body=Hi;thread=t1;id=m1;type=chat"_s << u"host"_s
        << u"message body=Hi thread=t1 id=m1 type=%1"_s.arg(int(KorviMessage::Chat))
        << u"xmpp:host?message;id=m1;type=chat;body=Hi;thread=t1"_s;
    QTest::newRow("message type groupchat")
        << u"xmpp:host?message;type=groupchat"_s << u"host"_s
        << u"message type=%1"_s.arg(int(KorviMessage::GroupChat))
        << u"xmpp:host?message;type=groupchat"_s;
    // A type word that is not recognised is no error: the message is still read, its type stays
    // unset and the parameter is gone from the written form. The next row shows that the other
    // parameters survive.
    QTest::newRow("message type is case-sensitive")
        << u"xmpp:host?message;type=Chat"_s << u"host"_s << u"message"_s << u"xmpp:host?message"_s;
    QTest::newRow("unknown message type") << u"xmpp:host?message;type=private;body=x"_s << u"host"_s
                                          << u"message body=x"_s << u"xmpp:host?message;body=x"_s;
    QTest::newRow("first value wins") << u"xmpp:host?message;body=a;body=b"_s << u"host"_s
                                      << u"message body=a"_s << u"xmpp:host?message;body=a"_s;
    // "message=" is accepted because its value is empty; "message=1" is refused, see
    // parseErrors_data().
    QTest::newRow("empty value of the action")
        << u"xmpp:host?message="_s << u"host"_s << u"message"_s << u"xmpp:host?message"_s;
    QTest::newRow("unknown parameter dropped")
        << u"xmpp:host?message;lang=en"_s << u"host"_s << u"message"_s << u"xmpp:host?message"_s;
    // Splitting has to come before decoding, or the decoded ";" and "=" would cut the value apart.
    // Decoding must also happen once only: "%2550" becomes "%50", and a second pass would turn
    // that into "P".
    QTest::newRow("encoded delimiters in a value")
        << u"xmpp:host?message;body=a%3Bb%3Dc%2550%25"_s << u"host"_s << u"message body=a;b=c%50%"_s
        << u"xmpp:host?message;body=a%3Bb%3Dc%2550%25"_s;
    // Percent signs in values are written encoded, so a literal "%41" stays "%41".
    QTest::newRow("literal percent sequence in a value")
        << uriFixture(u"percent-sequence-in-value.txt"_s) << u"host"_s << u"message body=p%41ss"_s
        << u"xmpp:host?message;body=p%2541ss"_s;
    // The value itself is the four characters "50%25". Its percent sign is encoded again on
    // writing, which gives "50%2525".
    QTest::newRow("encoded percent sign in a value")
        << uriFixture(u"encoded-percent-sign.txt"_s) << u"host"_s << u"message body=50%25"_s
        << u"xmpp:host?message;body=50%2525"_s;
    QTest::newRow("percent signs in custom parameters")
        << uriFixture(u"percent-in-custom-parameters.txt"_s) << u"host"_s
        << u"custom:vote pw=p%41ss x=%"_s << u"xmpp:host?vote;pw=p%2541ss;x=%25"_s;
    QTest::newRow("join") << u"xmpp:host?join"_s << u"host"_s << u"join"_s << u"xmpp:host?join"_s;
    // Repeated trust and distrust keys add up, unlike repeated message parameters, where the first
    // one counts.
    QTest::newRow("trust message")
        << u"xmpp:host?trust-message;encryption=x;trust=A;trust=B;distrust=C"_s << u"host"_s
        << u"trust-message encryption=x trust=A,B distrust=C"_s
        << u"xmpp:host?trust-message;encryption=x;trust=A;trust=B;distrust=C"_s;
    // A parameter without "=" is read with an empty value and written bare again, so "comment"
    // does not turn into "comment=".
    QTest::newRow("custom query") << u"xmpp:host?vote;option=1;comment"_s << u"host"_s
                                  << u"custom:vote option=1 comment="_s
                                  << u"xmpp:host?vote;option=1;comment"_s;
    // Empty names keep their place: the first parameter must not become the action.
    QTest::newRow("empty action name") << uriFixture(u"empty-action.txt"_s) << u"host"_s
                                       << u"custom: a= b="_s << u"xmpp:host?;a;b"_s;
    // After the empty action come four parameters: both parts empty, only a value "1", only a name
    // "vote", and both parts empty again. In the written text the first of these is just nothing
    // between two semicolons, while the last one, at the very end, is written as "=".
    QTest::newRow("empty keys after an empty action")
        << uriFixture(u"empty-keys.txt"_s) << u"host"_s << u"custom: = =1 vote= ="_s
        << u"xmpp:host?;;=1;vote;="_s;
    QTest::newRow("empty keys of a custom action")
        << u"xmpp:host?vote;=1;;x"_s << u"host"_s << u"custom:vote =1 = x="_s
        << u"xmpp:host?vote;=1;;x"_s;
    // Writing leaves empty key ids out; reading does too.
    QTest::newRow("empty trust key ids")
        << uriFixture(u"empty-trust-key-ids.txt"_s) << u"host"_s
        << u"trust-message encryption=urn:xmpp:omemo:2 trust=A"_s
        << u"xmpp:host?trust-message;encryption=urn:xmpp:omemo:2;trust=A"_s;
    // An action that matches no known key in its exact case becomes a custom query and keeps its
    // spelling.
    QTest::newRow("action keys are case-sensitive")
        << u"xmpp:host?Message;body=x"_s << u"host"_s << u"custom:Message body=x"_s
        << u"xmpp:host?Message;body=x"_s;

    // RFC 5122 and XEP-0147 examples.
    QTest::newRow("bare JID") << u"xmpp:example-node@example.com"_s << u"example-node@example.com"_s
                              << u"(none)"_s << u"xmpp:example-node@example.com"_s;
    QTest::newRow("full JID") << u"xmpp:example-node@example.com/some-resource"_s
                              << u"example-node@example.com/some-resource"_s << u"(none)"_s
                              << u"xmpp:example-node@example.com/some-resource"_s;
    // Escapes are decoded as UTF-8 bytes, so "%C5%99" is the single character U+0159, and writing
    // encodes it to the same two bytes.
    QTest::newRow("internationalised JID")
        << u"xmpp:ji%C5%99i@%C4%8Dechy.example/v%20Praze"_s
        << u"ji\u0159i@\u010dechy.example/v Praze"_s << u"(none)"_s
        << u"xmpp:ji%C5%99i@%C4%8Dechy.example/v%20Praze"_s;
    // The written form may differ from the input while meaning the same: "%5B" and "%5D" come back
    // as bare brackets, but "%5C" stays encoded. "?" and "#" must stay encoded, because bare they
    // would start the query or the fragment.
    QTest::newRow("nasty node")
        << u"xmpp:nasty!%23$%25()*+,-.;=%3F%5B%5C%5D%5E_%60%7B%7C%7D~node@example.com"_s
        << u"nasty!#$%()*+,-.;=?[\\]^_`{|}~node@example.com"_s << u"(none)"_s
        << u"xmpp:nasty!%23$%25()*+,-.;=%3F[%5C]%5E_%60%7B%7C%7D~node@example.com"_s;
    // In the resource "%2F" and "%40" are written back as bare "/" and "@", and the JID still
    // reads the same.
    QTest::newRow("repulsive resource")
        << u"xmpp:node@example.com/repulsive%20!%23%22$%25&'()*+,-.%2F:;%3C=%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~resource"_s
        << u"node@example.com/repulsive !#\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~resource"_s << u"(none)"_s
        << u"xmpp:node@example.com/repulsive%20!%23%22$%25&'()*+,-./:;%3C=%3E%3F@[%5C]%5E_%60%7B%7C%7D~resource"_s;
    QTest::newRow("message with subject and body")
        << u"xmpp:romeo@montague.net?message;subject=Test%20Message;body=Here%27s%20a%20test%20message"_s
        << u"romeo@montague.net"_s << u"message subject=Test Message body=Here's a test message"_s
        << u"xmpp:romeo@montague.net?message;subject=Test%20Message;body=Here's%20a%20test%20message"_s;
    QTest::newRow("subscribe") << u"xmpp:romeo@montague.net?subscribe"_s << u"romeo@montague.net"_s
                               << u"subscribe"_s << u"xmpp:romeo@montague.net?subscribe"_s;
    QTest::newRow("unsubscribe") << u"xmpp:romeo@montague.net?unsubscribe"_s
                                 << u"romeo@montague.net"_s << u"unsubscribe"_s
                                 << u"xmpp:romeo@montague.net?unsubscribe"_s;
    QTest::newRow("remove") << u"xmpp:romeo@montague.net?remove"_s << u"romeo@montague.net"_s
                            << u"remove"_s << u"xmpp:romeo@montague.net?remove"_s;
    QTest::newRow("roster")
        << u"xmpp:romeo@montague.net?roster;name=Romeo%20Montague;group=Friends"_s
        << u"romeo@montague.net"_s << u"roster name=Romeo Montague group=Friends"_s
        << u"xmpp:romeo@montague.net?roster;name=Romeo%20Montague;group=Friends"_s;
    QTest::newRow("join with password")
        << u"xmpp:darkcave@macbeth.shakespeare.lit?join;password=cauldronburn"_s
        << u"darkcave@macbeth.shakespeare.lit"_s << u"join password=cauldronburn"_s
        << u"xmpp:darkcave@macbeth.shakespeare.lit?join;password=cauldronburn"_s;
    QTest::newRow("invite")
        << u"xmpp:darkcave@macbeth.shakespeare.lit?invite;jid=hecate@shakespeare.lit;password=x"_s
        << u"darkcave@macbeth.shakespeare.lit"_s
        << u"invite jid=hecate@shakespeare.lit password=x"_s
        << u"xmpp:darkcave@macbeth.shakespeare.lit?invite;jid=hecate@shakespeare.lit;password=x"_s;
    QTest::newRow("register") << u"xmpp:montague.net?register"_s << u"montague.net"_s
                              << u"register"_s << u"xmpp:montague.net?register"_s;
    QTest::newRow("unregister") << u"xmpp:montague.net?unregister"_s << u"montague.net"_s
                                << u"unregister"_s << u"xmpp:montague.net?unregister"_s;
    QTest::newRow("login") << u"xmpp:romeo@montague.net?login;password=x"_s
                           << u"romeo@montague.net"_s << u"login password=x"_s
                           << u"xmpp:romeo@montague.net?login;password=x"_s;
    QTest::newRow("command")
        << u"xmpp:joogle@botster.shakespeare.lit?command;node=stocks;action=execute"_s
        << u"joogle@botster.shakespeare.lit"_s << u"command node=stocks action=execute"_s
        << u"xmpp:joogle@botster.shakespeare.lit?command;node=stocks;action=execute"_s;
    // The authority form keeps the target as the path, with its "/"; the account is not read.
    QTest::newRow("authority form")
        << u"xmpp://guest@example.com/support@example.com?message"_s << u"/support@example.com"_s
        << u"message"_s << u"xmpp:/support@example.com?message"_s;
    // Without a target the authority is the only address, and is the JID.
    QTest::newRow("authority without target")
        << uriFixture(u"authority-without-target.txt"_s) << u"romeo@montague.net"_s << u"(none)"_s
        << u"xmpp:romeo@montague.net"_s;
    // A path that starts with "//" is written after an empty authority, as it was read.
    QTest::newRow("four slashes") << uriFixture(u"four-slashes.txt"_s) << u"//a@b"_s
                                  << u"message body=x"_s << u"xmpp:////a@b?message;body=x"_s;
}

void tst_Uri::parse()
{
    QFETCH(QString, input);
    QFETCH(QString, jid);
    QFETCH(QString, query);
    QFETCH(QString, written);

    // The result is a variant holding either the URI or an error. Looking for the error first puts
    // the parser's own description into the failure message, and as QFAIL returns, the std::get
    // below cannot throw.
    auto result = KorviUri::fromString(input);
    if (const auto *error = std::get_if<KorviError>(&result)) {
        QFAIL(qPrintable(error->description));
    }
    auto uri = std::get<KorviUri>(std::move(result));
    QCOMPARE(uri.jid(), jid);
    QCOMPARE(describe(uri.query()), query);
    QCOMPARE(uri.toString(), written);

    // What was written reads back as the same URI.
    auto reread = KorviUri::fromString(written);
    // Ends the test on failure, which keeps the two std::get calls below valid. The text read here
    // is the expected one, already shown to equal toString() above.
    QVERIFY(std::holds_alternative<KorviUri>(reread));
    QCOMPARE(std::get<KorviUri>(reread).jid(), jid);
    QCOMPARE(describe(std::get<KorviUri>(reread).query()), query);
}

// The descriptions are compared word for word, so changing an error text in the parser means
// changing it here too.
void tst_Uri::parseErrors_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("description");

    const auto invalid = u"Invalid URI"_s;
    const auto keyValue = u"Invalid URI query: got key-value pair (instead of key only) for first "
                          u"query parameter."_s;

    QTest::newRow("empty") << QString() << invalid;
    // The bracket that opens the IPv6 address is never closed, so the text fails as a URI before
    // its query could matter.
    QTest::newRow("unclosed IPv6 host") << u"xmpp://[::1"_s << invalid;
    QTest::newRow("sip scheme") << u"sip:host"_s << u"Wrong URI scheme (is 'sip', must be xmpp)"_s;
    // Without a colon there is no scheme, which the message reports as an empty name between the
    // quotes.
    QTest::newRow("no scheme") << u"host@example.com"_s
                               << u"Wrong URI scheme (is '', must be xmpp)"_s;
    QTest::newRow("https") << u"https://example.com/"_s
                           << u"Wrong URI scheme (is 'https', must be xmpp)"_s;
    // The first query item must be a bare action name. This holds for known and custom actions
    // alike, hence the two rows.
    QTest::newRow("value on the action") << u"xmpp:host?message=1"_s << keyValue;
    QTest::newRow("value on a custom action") << u"xmpp:host?vote=yes;option=1"_s << keyValue;
}

void tst_Uri::parseErrors()
{
    QFETCH(QString, input);
    QFETCH(QString, description);

    const auto result = KorviUri::fromString(input);
    QVERIFY(std::holds_alternative<KorviError>(result));
    const auto &error = std::get<KorviError>(result);
    QCOMPARE(error.description, description);
    // A parse failure carries a description only; the optional error next to it must stay empty.
    QVERIFY(!error.error.has_value());
}

void tst_Uri::write_data()
{
    QTest::addColumn<QString>("jid");
    // One std::any column can carry every query type. The cells need the explicit std::any(...)
    // because Qt Test checks the type of each cell against its column and does not convert a plain
    // struct.
    QTest::addColumn<std::any>("query");
    QTest::addColumn<QString>("written");

    QTest::newRow("no query") << u"host"_s << std::any() << u"xmpp:host"_s;
    // A value of a type the writer does not know, here an int, is written as if there were no
    // query.
    QTest::newRow("other type ignored") << u"host"_s << std::any(42) << u"xmpp:host"_s;
    // The "@" and "/" that structure the JID stay bare. The accented letter becomes its two UTF-8
    // bytes, and the space, "?" and "#" are encoded.
    QTest::newRow("JID characters encoded")
        << u"r\u00e9@host/a b?c#d"_s << std::any() << u"xmpp:r%C3%A9@host/a%20b%3Fc%23d"_s;
    QTest::newRow("command") << u"host"_s << std::any(Command {u"n"_s, u"execute"_s})
                             << u"xmpp:host?command;node=n;action=execute"_s;
    QTest::newRow("command without parameters")
        << u"host"_s << std::any(Command {}) << u"xmpp:host?command"_s;
    // The empty password is left out altogether instead of being written as "password=".
    QTest::newRow("invite") << u"room@muc"_s << std::any(Invite {u"a@b"_s, {}})
                            << u"xmpp:room@muc?invite;jid=a@b"_s;
    QTest::newRow("join without password")
        << u"room@muc"_s << std::any(Join {}) << u"xmpp:room@muc?join"_s;
    QTest::newRow("login") << u"a@b"_s << std::any(Login {u"p w"_s})
                           << u"xmpp:a@b?login;password=p%20w"_s;
    // The struct is filled by position: subject, body, thread, id, from, type. The writer puts the
    // parameters in another order, so do not read the expected text as the member order.
    QTest::newRow("message")
        << u"host"_s
        << std::any(Message {u"S"_s, u"Hi"_s, u"t1"_s, u"m1"_s, u"a@b"_s, KorviMessage::Headline})
        << u"xmpp:host?message;from=a@b;id=m1;type=headline;subject=S;body=Hi;thread=t1"_s;
    // The words expected for the other message types; Headline is covered by the row above.
    const QList<std::pair<KorviMessage::Type, QString>> types {
        {KorviMessage::Error, u"error"_s},
        {KorviMessage::Normal, u"normal"_s},
        {KorviMessage::Chat, u"chat"_s},
        {KorviMessage::GroupChat, u"groupchat"_s},
    };
    for (const auto &[type, word] : types) {
        // A fresh message in each pass leaves the type as its only set member, so nothing else may
        // appear in the written query.
        Message message;
        message.type = type;
        // The row name points into a temporary string, which is fine because newRow() copies it.
        // The "+" binds tighter than "<<", so the word is appended before the text goes into the
        // last cell.
        QTest::newRow(qPrintable(u"message type "_s + word))
            << u"host"_s << std::any(message) << u"xmpp:host?message;type="_s + word;
    }
    // ";" and "=" would end the value and "#" would end the query, so they are encoded. "&"
    // separates nothing in this syntax and stays bare.
    QTest::newRow("message body with delimiters")
        << u"host"_s << std::any(Message {{}, u"a;b=c&d #e"_s, {}, {}, {}, {}})
        << u"xmpp:host?message;body=a%3Bb%3Dc&d%20%23e"_s;
    QTest::newRow("message body with a percent sequence")
        << u"host"_s << std::any(Message {{}, u"p%41ss"_s, {}, {}, {}, {}})
        << u"xmpp:host?message;body=p%2541ss"_s;
    QTest::newRow("register") << u"host"_s << std::any(Register {}) << u"xmpp:host?register"_s;
    QTest::newRow("remove") << u"host"_s << std::any(Remove {}) << u"xmpp:host?remove"_s;
    QTest::newRow("roster") << u"a@b"_s << std::any(Roster {u"A"_s, u"G"_s})
                            << u"xmpp:a@b?roster;name=A;group=G"_s;
    QTest::newRow("subscribe") << u"a@b"_s << std::any(Subscribe {}) << u"xmpp:a@b?subscribe"_s;
    QTest::newRow("unregister") << u"host"_s << std::any(Unregister {})
                                << u"xmpp:host?unregister"_s;
    QTest::newRow("unsubscribe") << u"a@b"_s << std::any(Unsubscribe {})
                                 << u"xmpp:a@b?unsubscribe"_s;
    // Empty ids are skipped wherever they stand: {A, empty, B} gives two trust parameters and
    // {empty, C} gives one distrust parameter.
    QTest::newRow("trust message, empty key ids skipped")
        << u"a@b"_s
        << std::any(TrustMessage {u"urn:xmpp:omemo:2"_s, {u"A"_s, {}, u"B"_s}, {{}, u"C"_s}})
        << u"xmpp:a@b?trust-message;encryption=urn:xmpp:omemo:2;trust=A;trust=B;distrust=C"_s;
    QTest::newRow("custom query keeps empty values")
        << u"host"_s
        << std::any(CustomQuery {u"vote"_s, {{u"option"_s, u"1"_s}, {u"comment"_s, QString()}}})
        << u"xmpp:host?vote;option=1;comment"_s;
    // The action is empty, so ";" follows the "?" directly. The first parameter adds nothing, the
    // second becomes "%2541=%25" with both percent signs encoded, and the third, having no name,
    // becomes "=x".
    QTest::newRow("custom query with empty names")
        << u"host"_s
        << std::any(CustomQuery {{}, {{{}, QString()}, {u"%41"_s, u"%"_s}, {{}, u"x"_s}}})
        << u"xmpp:host?;;%2541=%25;=x"_s;
    QTest::newRow("JID starting with two slashes") << u"//a@b"_s << std::any() << u"xmpp:////a@b"_s;
}

void tst_Uri::write()
{
    QFETCH(QString, jid);
    QFETCH(std::any, query);
    QFETCH(QString, written);

    // The query is passed as a copy, not moved, because the last comparison still needs the
    // original.
    auto value = uri(jid, query);
    QCOMPARE(value.toString(), written);
    // Writing does not change the value.
    QCOMPARE(value.jid(), jid);
    QCOMPARE(describe(value.query()), describe(query));
}

void tst_Uri::roundTrip_data()
{
    QTest::addColumn<QString>("input");

    // Every input that once did not survive a round trip.
    const auto fixtures = QDir(KorviTest::dataPath(u"utils/uris"_s)).entryList(QDir::Files);
    // Listing a directory that is absent or empty gives an empty list without an error. This check
    // stops the fixture rows from vanishing unnoticed.
    QVERIFY(!fixtures.isEmpty());
    // A file added to the directory becomes a row under its own name with no change here, so each
    // file there has to hold one URI that parses.
    for (const auto &name : fixtures) {
        QTest::newRow(qPrintable(name)) << uriFixture(name);
    }
    // The rows from here on state no expected result; they pick inputs where decoding and encoding
    // could drift apart between the first and the second reading.
    QTest::newRow("encoded slash in the JID") << u"xmpp:a%2Fb@c"_s;
    // Once decoded, this JID could begin with two slashes, which must not be taken for an
    // authority when the written text is read again.
    QTest::newRow("encoded slashes first") << u"xmpp:%2F%2Fa@b"_s;
    QTest::newRow("authority with port") << u"xmpp://A@Example.COM:5222?message"_s;
    QTest::newRow("empty authority") << u"xmpp://"_s;
    QTest::newRow("empty JID") << u"xmpp:?message;body=x"_s;
    // These bytes are not valid UTF-8. Whatever text the first reading makes of them has to stay
    // the same from then on.
    QTest::newRow("no UTF-8") << u"xmpp:%FF@host?message;body=%C0%AF"_s;
    // QString stores its length, so a NUL can sit inside a JID, a name or a value and must not cut
    // the text short.
    QTest::newRow("NUL") << u"xmpp:a%00b?vote;%00=%00"_s;
    QTest::newRow("encoded delimiters") << u"xmpp:host?vote;a%3Db=%3B%3D%26%23"_s;
    QTest::newRow("plus signs") << u"xmpp:host?vote;a+b=c+d"_s;
    // "%61" is "a", so the encoded name spells "message"; however it is read, the query must have
    // the same type after writing.
    QTest::newRow("encoded action name") << u"xmpp:host?mess%61ge;body=x"_s;
    QTest::newRow("percent-encoded percent action") << u"xmpp:host?vo%25te;%2525=%2541"_s;
    QTest::newRow("bare and empty values") << u"xmpp:host?vote;a;b=;c=%20"_s;
    QTest::newRow("repeated message parameters") << u"xmpp:host?message;type=;type=chat;body="_s;
}

// toString() of a parsed URI reads back as the same URI, and writes the same text again.
void tst_Uri::roundTrip()
{
    QFETCH(QString, input);

    auto firstResult = KorviUri::fromString(input);
    // Every row has to parse; refused inputs belong in parseErrors_data().
    QVERIFY(std::holds_alternative<KorviUri>(firstResult));
    auto &first = std::get<KorviUri>(firstResult);
    const auto written = first.toString();
    auto secondResult = KorviUri::fromString(written);
    // Prints the written text on failure, since that is what could not be read and it may differ
    // from the row's input.
    QVERIFY2(std::holds_alternative<KorviUri>(secondResult), qPrintable(written));
    auto &second = std::get<KorviUri>(secondResult);
    QCOMPARE(second.jid(), first.jid());
    QCOMPARE(describe(second.query()), describe(first.query()));
    // The written text need not equal the input, only repeat itself: writing settles after one
    // pass. Comparing it with the input would fail for rows whose escapes are written differently.
    QCOMPARE(second.toString(), written);
}

// Changes both members of a copy and then checks that the original kept its own. This would fail
// if the two shared their data without separating it on a write.
void tst_Uri::valueSemantics()
{
    auto original = uri(u"a@b"_s, Join {u"secret"_s});
    auto copy = original;
    copy.setJid(u"c@d"_s);
    copy.setQuery(Subscribe {});
    QCOMPARE(original.jid(), u"a@b"_s);
    QCOMPARE(describe(original.query()), u"join password=secret"_s);
    QCOMPARE(copy.toString(), u"xmpp:c@d?subscribe"_s);

    // A default-constructed URI has an empty JID and no query, yet still writes its scheme.
    KorviUri empty;
    QVERIFY(empty.jid().isEmpty());
    QVERIFY(!empty.query().has_value());
    QCOMPARE(empty.toString(), u"xmpp:"_s);
}

QTEST_GUILESS_MAIN(tst_Uri)
#include "tst_uri.moc"
