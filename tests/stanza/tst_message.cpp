// SPDX-License-Identifier: LGPL-2.1-or-later
// The message stanza: every payload through parsing and writing in the three modes, the fixed
// writing order, the accessors with behaviour of their own, fallback markers and reply quotes,
// and hostile input.

#include "korviiq.h"
#include "korvimessage.h"
#include "korvistrictxml.h"
#include "korvitestsupport.h"
#include "korvixmlelement.h"
#include "korvixmlregistry.h"
#include "korvixmlwriter_p.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimeZone>
#include <QXmlStreamWriter>

#include <cstdio>
#include <functional>

using namespace Qt::Literals::StringLiterals;
using Korvi::SceMode;
using KorviTest::streamDom;

namespace {

// Which payloads a mode reads into typed fields and writes.
enum class Part {
    // Read and written in the public part.
    Public,
    // Read and written in the sensitive part.
    Sensitive,
    // Read in every mode, written in the sensitive part (call proposals and invitations).
    Call,
    // Read and written in every mode (body: as the e2ee fallback body in the public part;
    // fallback markers).
    Every,
    // Never typed: kept in extensions() in every mode.
    Unknown,
};

using Check = std::function<bool(const KorviMessage &, SceMode)>;

// The test rows rely on these attributes. A receipt without an id falls back to "m-1", and the
// participant id of a MIX message is "phone", the resource of the sender. Changing the envelope
// changes those expectations too.
QString messageXml(const QString &payload)
{
    return u"<message id='m-1' type='chat' from='alice@example.org/phone' "
           "to='bob@example.org'>"_s
        + payload + u"</message>"_s;
}

// The mode decides which payloads become typed fields. The others end up in extensions() as
// generic elements, so the same text gives different objects for different modes.
KorviMessage parsed(const QString &xml, SceMode mode = Korvi::AllParts)
{
    KorviMessage message;
    message.parse(streamDom(xml), mode);
    return message;
}

// Should get the same mode that the message was parsed with when the whole content is to come
// back: a payload may be read in a mode that does not write it, as for call proposals in the
// public part.
QString written(const KorviMessage &message, SceMode mode = Korvi::AllParts)
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    message.toXml(&writer, mode);
    return xml;
}

// Namespace, name, attributes (sorted, declarations left out), text and children of an element,
// for comparing elements independent of attribute order and namespace prefixes.
QString canonical(const QDomElement &element)
{
    // For example, an element "a" in namespace "u" with k='1', the text "t" and an empty child "b"
    // becomes {u}a[k=1]"t"({u}b[]""()). Two elements count as equal in these tests when these
    // strings are equal.
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        // Declarations can show up as ordinary attributes in a DOM, depending on how it was built.
        // The namespace is part of the result anyway, so they would only add differences without
        // meaning.
        if (attribute.name() == u"xmlns" || attribute.name().startsWith(u"xmlns:")) {
            continue;
        }
        attributes.append(attribute.name() + u'=' + attribute.value());
    }
    attributes.sort();
    QString text;
    QString children;
    // Text and children are collected separately. The order among the children counts, but where
    // text stands between them does not: "x", a child and "y" give the same string as "xy"
    // followed by that child. Comments and processing instructions are ignored.
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            children += canonical(node.toElement());
        } else if (node.isText()) {
            text += node.toText().data();
        }
    }
    return u'{' + element.namespaceURI() + u'}' + element.tagName() + u'[' + attributes.join(u',')
        + u']' + u'"' + text + u'"' + u'(' + children + u')';
}

// One string for each child element, in document order. Text directly below the given element is
// not looked at, so stray text in a message would go unnoticed here.
QStringList canonicalChildren(const QDomElement &element)
{
    QStringList result;
    for (auto child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        result.append(canonical(child));
    }
    return result;
}

// Puts the payload into the same envelope as the tested message before reading it. Elements
// without a namespace of their own then inherit the same one as in the output, and the strings can
// be compared.
QStringList canonicalPayload(const QString &payload)
{
    return canonicalChildren(streamDom(messageXml(payload)));
}

// Checks the number and also the type of each entry: the pointer form of any_cast gives null for
// an entry of another type instead of throwing. With a count of 0 it simply means that nothing was
// kept.
bool holdsOnlyElements(const KorviMessage &message, qsizetype count)
{
    if (qsizetype(message.extensions().size()) != count) {
        return false;
    }
    return std::all_of(message.extensions().begin(), message.extensions().end(),
                       [](const std::any &entry) {
                           return std::any_cast<Korvi::Xml::Element>(&entry) != nullptr;
                       });
}

// The expectation for reading, as a table. AllParts is neither of the two single parts, so both
// comparisons hold and public as well as sensitive payloads become typed fields. Where this
// returns false, the tests expect the payload in extensions().
bool readsTyped(Part part, SceMode mode)
{
    switch (part) {
    case Part::Public:
        return mode != Korvi::SensitivePart;
    case Part::Sensitive:
        return mode != Korvi::PublicPart;
    case Part::Call:
    case Part::Every:
        return true;
    case Part::Unknown:
        return false;
    }
    // Reached only with a value outside the enumeration; it gives the function a result on every
    // path.
    return false;
}

// Differs from readsTyped() in one case only: a call payload in the public part is read into its
// field but not written. This keeps a call from showing beside encrypted content, and the tests
// expect empty output there.
bool writesTyped(Part part, SceMode mode)
{
    return part == Part::Call ? mode != Korvi::PublicPart : readsTyped(part, mode);
}

// Each row holds one payload and what is expected of it, so a new payload needs no new test
// function. payloadRoundTrip() uses the rows one by one and allPayloadsTogether() uses the main
// table as one message.
struct PayloadRow
{
    const char *name;
    QString xml;
    Part part;
    // The payload is written back exactly as given; otherwise as Korvi writes it, stably.
    bool exact;
    // Run on the parsed message when the mode reads the payload as typed, and for inexact rows
    // once more on what was read back. It receives the mode because a body lands in different
    // fields.
    Check check;
};

// Every payload, in the order in which a message writes them.
const QList<PayloadRow> &payloadRows()
{
    // Built at the first call and shared by all callers. The position of a row carries meaning:
    // allPayloadsTogether() takes the expected writing order from it, so a new row has to go where
    // the message writes that payload.
    static const QList<PayloadRow> rows = {
        {"carbons private", u"<private xmlns='urn:xmpp:carbons:2'/>"_s, Part::Public, true,
         [](const KorviMessage &m, SceMode) { return m.isPrivate(); }},
        {"hints", u"<no-store xmlns='urn:xmpp:hints'/><store xmlns='urn:xmpp:hints'/>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             // The check for a hint that was not sent shows that the hints are kept apart, and
             // that one of them does not switch on another.
             return m.hasHint(KorviMessage::NoStore) && m.hasHint(KorviMessage::Store)
                 && !m.hasHint(KorviMessage::NoCopy);
         }},
        {"stanza id", u"<stanza-id xmlns='urn:xmpp:sid:0' id='sid-1' by='bob@example.org'/>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             return m.stanzaIds() == QList {KorviStanzaId {u"sid-1"_s, u"bob@example.org"_s}};
         }},
        {"origin id", u"<origin-id xmlns='urn:xmpp:sid:0' id='oid-1'/>"_s, Part::Public, true,
         [](const KorviMessage &m, SceMode) { return m.originId() == u"oid-1"; }},
        {"mix", u"<mix xmlns='urn:xmpp:mix:core:1'><jid>a@example.org</jid><nick>A</nick></mix>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             // Only jid and nick are in the element. The participant id comes from the resource of
             // the sender address in messageXml(); otherAccessors() shows that it stays empty as
             // long as there is no MIX data.
             return m.mixUserJid() == u"a@example.org" && m.mixUserNick() == u"A"
                 && m.mixParticipantId() == u"phone";
         }},
        {"explicit encryption",
         u"<encryption xmlns='urn:xmpp:eme:0' namespace='urn:xmpp:otr:0' name='My OTR'/>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             // The method follows from the namespace, while the name given by the sender is
             // preferred to the built-in "OTR". encryptionMethod_data() has the names used when
             // none is sent.
             return m.encryptionMethod() == Korvi::Otr && m.encryptionName() == u"My OTR";
         }},
        {"occupant id", u"<occupant-id xmlns='urn:xmpp:occupant-id:0' id='occ-1'/>"_s, Part::Public,
         true, [](const KorviMessage &m, SceMode) { return m.mucOccupantId() == u"occ-1"; }},
        {"omemo",
         u"<encrypted xmlns='urn:xmpp:omemo:2'><header sid='27183'><keys jid='bob@example.org'>"
         "<key rid='31415' kex='true'>AQID</key></keys></header><payload>BAUG</payload>"
         "</encrypted>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             return m.omemoElement() && m.omemoElement()->senderDeviceId() == 27183;
         }},
        {"subject", u"<subject>Plans</subject>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.subject() == u"Plans"; }},
        {"body", u"<body>Hello &amp; &lt;welcome&gt;</body>"_s, Part::Every, true,
         [](const KorviMessage &m, SceMode mode) {
             // One element, two targets. In the public part the text is the notice for clients
             // that cannot decrypt and goes to the e2ee fallback body; in the other modes it is
             // the real body. Each branch also checks that the other field stayed empty, so the
             // two cannot be mixed up.
             return mode == Korvi::PublicPart
                 ? m.e2eeFallbackBody() == u"Hello & <welcome>" && m.body().isEmpty()
                 : m.body() == u"Hello & <welcome>" && m.e2eeFallbackBody().isEmpty();
         }},
        {"thread", u"<thread parent='p-1'>t-1</thread>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.thread() == u"t-1" && m.parentThread() == u"p-1";
         }},
        {"out-of-band data",
         u"<x xmlns='jabber:x:oob'><url>https://example.org/a.png</url><desc>A</desc></x>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.outOfBandUrl() == u"https://example.org/a.png";
         }},
        {"xhtml",
         u"<html xmlns='http://jabber.org/protocol/xhtml-im'><body "
         "xmlns='http://www.w3.org/1999/xhtml'><p style='color:red'>Hi <em>you</em> &amp; "
         "me</p><br/></body></html>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // The content is held as a string of markup, without the html and body elements
             // around it. Quotes are normalised, so the single quotes of the input are double
             // quotes here; the comparison of the XML is not affected by that.
             return m.xhtml() == u"<p style=\"color:red\">Hi <em>you</em> &amp; me</p><br/>";
         }},
        {"chat state", u"<composing xmlns='http://jabber.org/protocol/chatstates'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.state() == KorviMessage::Composing; }},
        {"delay", u"<delay xmlns='urn:xmpp:delay' stamp='2024-05-04T10:11:12.345Z'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // The milliseconds have to survive reading and writing. The row is an exact one, so
             // writing full seconds only would fail it.
             return m.stamp() == QDateTime(QDate(2024, 5, 4), QTime(10, 11, 12, 345), Qt::UTC);
         }},
        {"receipt", u"<received xmlns='urn:xmpp:receipts' id='r-1'/>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.receiptId() == u"r-1"; }},
        {"attention", u"<attention xmlns='urn:xmpp:attention:0'/>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.isAttentionRequested(); }},
        {"muc user",
         u"<x xmlns='http://jabber.org/protocol/muc#user'><status code='104'/>"
         "<password>pw</password></x>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // Status codes and password come from the same element. mucStatusCodes() is a
             // shortcut into the object that mucUserQuery() returns.
             return m.mucStatusCodes() == QList<uint32_t> {104} && m.mucUserQuery()
                 && m.mucUserQuery()->password == u"pw";
         }},
        {"voice request",
         u"<x xmlns='jabber:x:data' type='submit'><field type='hidden' var='FORM_TYPE'>"
         "<value>http://jabber.org/protocol/muc#request</value></field>"
         "<field type='text-single' var='muc#roomnick'><value>visitor</value></field></x>"_s,
         Part::Sensitive, false,
         [](const KorviMessage &m, SceMode) {
             // The form is recognised by its FORM_TYPE field and turned into a request object,
             // then written anew from that object. It need not match the input, so the row is not
             // exact and only the nick and the stability of the output are checked.
             return m.mucVoiceRequest() && m.mucVoiceRequest()->nick() == u"visitor";
         }},
        {"direct invitation",
         u"<x xmlns='jabber:x:conference' jid='room@muc.example.org' password='pw' "
         "reason='Join us'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // These accessors read three fields of one invitation object. otherAccessors() covers
             // the setters, which create that object when needed.
             return m.mucInvitationJid() == u"room@muc.example.org"
                 && m.mucInvitationPassword() == u"pw" && m.mucInvitationReason() == u"Join us";
         }},
        {"bits of binary",
         u"<data xmlns='urn:xmpp:bob' "
         u"cid='sha1+8f35fef110ffc5df08d579a50083ff9308fb6242@bob.xmpp.org' "
         "type='image/png' max-age='86400'>iVBORw0KGgo=</data>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.bitsOfBinaryData().size() == 1
                 && m.bitsOfBinaryData().constFirst().contentType().name() == u"image/png";
         }},
        {"correction", u"<replace xmlns='urn:xmpp:message-correct:0' id='old-1'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.replaceId() == u"old-1"; }},
        {"markable", u"<markable xmlns='urn:xmpp:chat-markers:0'/>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.isMarkable(); }},
        {"marker", u"<displayed xmlns='urn:xmpp:chat-markers:0' id='m-0' thread='t-0'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // A marker has its own thread attribute, which is separate from the thread element of
             // the message.
             return m.marker() == KorviMessage::Displayed && m.markedId() == u"m-0"
                 && m.markedThread() == u"t-0";
         }},
        {"jingle message initiation",
         u"<propose xmlns='urn:xmpp:jingle-message:0' id='jmi-1'><description "
         "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/></propose>"_s,
         Part::Call, true,
         [](const KorviMessage &m, SceMode) {
             // Of the kind that is read in every mode but not written in the public part. The same
             // goes for the call invitation further down and for two of the alternative rows.
             return m.jingleMessageInitiationElement()
                 && m.jingleMessageInitiationElement()->id() == u"jmi-1";
         }},
        {"attach to", u"<attach-to xmlns='urn:xmpp:message-attaching:1' id='a-1'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.attachId() == u"a-1"; }},
        {"spoiler", u"<spoiler xmlns='urn:xmpp:spoiler:0'>Ending</spoiler>"_s, Part::Sensitive,
         true,
         [](const KorviMessage &m, SceMode) {
             return m.isSpoiler() && m.spoilerHint() == u"Ending";
         }},
        {"mix invitation",
         u"<invitation xmlns='urn:xmpp:mix:misc:0'><inviter>a@example.org</inviter>"
         "<invitee>b@example.org</invitee><channel>c@mix.example.org</channel>"
         "<token>tok</token></invitation>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.mixInvitation() && m.mixInvitation()->token() == u"tok";
         }},
        {"trust message",
         u"<trust-message xmlns='urn:xmpp:tm:1' usage='urn:xmpp:atm:1' "
         "encryption='urn:xmpp:omemo:2'><key-owner jid='a@example.org'><trust>AQID</trust>"
         "</key-owner></trust-message>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.trustMessageElement()
                 && m.trustMessageElement()->encryption() == u"urn:xmpp:omemo:2";
         }},
        {"reaction",
         u"<reactions xmlns='urn:xmpp:reactions:0' id='m-0'><reaction>\U0001F44D</reaction>"
         "</reactions>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.reaction() && m.reaction()->emojis() == QList {u"\U0001F44D"_s};
         }},
        {"file share",
         u"<file-sharing xmlns='urn:xmpp:sfs:0' disposition='inline' id='fs-1'>"
         "<file xmlns='urn:xmpp:file:metadata:0'><media-type>text/plain</media-type>"
         "<name>a.txt</name><size>3</size></file><sources><url-data "
         "xmlns='http://jabber.org/protocol/url-data' target='https://example.org/a.txt'/>"
         "</sources></file-sharing>"_s,
         Part::Sensitive, false,
         [](const KorviMessage &m, SceMode) {
             // Written anew from the parsed file description, so the output may differ from the
             // input in form. Reading it again has to give the same id.
             return m.sharedFiles().size() == 1 && m.sharedFiles().constFirst().id() == u"fs-1";
         }},
        {"file sources",
         u"<sources xmlns='urn:xmpp:sfs:0' id='fs-1'><url-data "
         "xmlns='http://jabber.org/protocol/url-data' target='https://example.org/b.txt'/>"
         "</sources>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             return m.fileSourcesAttachments().size() == 1
                 && m.fileSourcesAttachments().constFirst().id() == u"fs-1";
         }},
        {"reply", u"<reply xmlns='urn:xmpp:reply:0' to='a@example.org/r' id='m-9'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // The order of the two values is the address first and then the id of the message
             // that is answered.
             return m.reply() == Korvi::Reply {u"a@example.org/r"_s, u"m-9"_s};
         }},
        {"call invitation",
         u"<invite xmlns='urn:xmpp:call-invites:0' video='true'><jingle sid='s-1'/></invite>"_s,
         Part::Call, false,
         [](const KorviMessage &m, SceMode) {
             return m.callInviteElement() && m.callInviteElement()->video();
         }},
        {"fallback",
         u"<fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:reply:0'><body start='0' "
         "end='5'/><subject/></fallback>"_s,
         Part::Every, true,
         [](const KorviMessage &m, SceMode) {
             // Each child gives one reference: a range for the body, and a subject without
             // attributes, which stands for the whole subject.
             return m.fallbackMarkers().size() == 1
                 && m.fallbackMarkers().constFirst().references().size() == 2;
         }},
        {"unknown payload",
         u"<custom xmlns='urn:example:custom' a='1'>text<child b='2'>inner</child></custom>"_s,
         Part::Unknown, true, [](const KorviMessage &, SceMode) { return true; }},
    };
    // The unknown payload is the last row because elements kept in extensions() are written after
    // the typed ones. Its check has nothing to test, since where the element is kept is compared
    // by the test itself.
    return rows;
}

// Payloads that replace or exclude a row of payloadRows() and so cannot stand in one message
// with all of them.
const QList<PayloadRow> &alternativeRows()
{
    static const QList<PayloadRow> rows = {
        {"empty subject", u"<subject/>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.hasSubject() && m.subject().isEmpty(); }},
        {"legacy delay", u"<x xmlns='jabber:x:delay' stamp='20020910T23:41:07'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) {
             // The old format has neither separators nor a zone, and its time is taken as UTC. The
             // expected value would differ on other machines if it were read as local time.
             return m.stamp() == QDateTime(QDate(2002, 9, 10), QTime(23, 41, 7), Qt::UTC);
         }},
        {"receipt request", u"<request xmlns='urn:xmpp:receipts'/>"_s, Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.isReceiptRequested(); }},
        {"chat state active", u"<active xmlns='http://jabber.org/protocol/chatstates'/>"_s,
         Part::Sensitive, true,
         [](const KorviMessage &m, SceMode) { return m.state() == KorviMessage::Active; }},
        {"received marker", u"<received xmlns='urn:xmpp:chat-markers:0' id=''/>"_s, Part::Sensitive,
         true,
         [](const KorviMessage &m, SceMode) {
             // An empty id does not make the marker invalid: the kind is stored and the id stays
             // empty. As the row is exact, the empty attribute must be written again.
             return m.marker() == KorviMessage::Received && m.markedId().isEmpty();
         }},
        {"all hints",
         u"<no-permanent-store xmlns='urn:xmpp:hints'/><no-store xmlns='urn:xmpp:hints'/>"
         "<no-copy xmlns='urn:xmpp:hints'/><store xmlns='urn:xmpp:hints'/>"_s,
         Part::Public, true,
         [](const KorviMessage &m, SceMode) {
             // The four hints stand in the order in which they are written, whatever order they
             // were added in. This lets the row be exact; writing_data() has a case with another
             // order.
             return m.hasHint(KorviMessage::NoPermanentStore) && m.hasHint(KorviMessage::NoCopy);
         }},
        {"jingle message retraction", u"<retract xmlns='urn:xmpp:jingle-message:0' id='jmi-1'/>"_s,
         Part::Call, false,
         [](const KorviMessage &m, SceMode) {
             // The kind of the action is taken from the name of the element, here "retract" in
             // place of the "propose" in the main table.
             return m.jingleMessageInitiationElement()
                 && m.jingleMessageInitiationElement()->type()
                 == KorviJingleMessageInitiationElement::Type::Retract;
         }},
        {"call invitation accept", u"<accept xmlns='urn:xmpp:call-invites:0' id='ci-1'/>"_s,
         Part::Call, true,
         [](const KorviMessage &m, SceMode) {
             return m.callInviteElement()
                 && m.callInviteElement()->type() == KorviCallInviteElement::Type::Accept;
         }},
    };
    return rows;
}

// A row may hold more than one element: the hints of the main table count as 2. Counting rows in
// place of elements would give wrong totals.
int countOf(const QString &payload)
{
    return int(canonicalPayload(payload).size());
}

} // namespace

// Needed for the test data columns of these types. The macros stand at file scope because they
// specialise a template of Qt; the types in the unnamed namespace can still be used, as this is
// the same source file.
Q_DECLARE_METATYPE(Part)
Q_DECLARE_METATYPE(Check)
Q_DECLARE_METATYPE(Korvi::SceMode)
Q_DECLARE_METATYPE(KorviFallback::Element)

class tst_Message : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The class has no fields, so the tests are independent of one another. The type registry is
    // the exception: registeredPayload() changes it for the whole process and undoes that at its
    // end.
    void defaults();
    void type_data();
    void type();
    void payloadRoundTrip_data();
    void payloadRoundTrip();
    void allPayloadsTogether_data();
    void allPayloadsTogether();
    void writeOrder();
    void writing_data();
    void writing();
    void parsing_data();
    void parsing();
    void repeatedPayloads();
    void reparseKeepsFields();
    void sensitivePartOfEnvelope();
    void voiceRequestNeedsFormType_data();
    void voiceRequestNeedsFormType();
    void xhtmlWrittenNodeByNode_data();
    void xhtmlWrittenNodeByNode();
    void xhtmlParsedNodeByNode_data();
    void xhtmlParsedNodeByNode();
    void xhtmlOfDomBuiltInCode();
    void receiptRequestGivesId();
    void receiptIdsDifferAcrossRuns();
    void stanzaIdAccessors();
    void encryptionMethod_data();
    void encryptionMethod();
    void otherAccessors();
    void valuesOutsideEnumerations();
    void registeredPayload();
    void copyOnWrite();
    void hostileInput_data();
    void hostileInput();

    void fallbackFromDom_data();
    void fallbackFromDom();
    void fallbackToXml();
    void fallbackText_data();
    void fallbackText();
    void setIsFallback();
    void replyQuote_data();
    void replyQuote();
    void slashMe_data();
    void slashMe();
};

void tst_Message::defaults()
{
    const KorviMessage message(u"a@example.org"_s, u"b@example.org"_s, u"hi"_s, u"t"_s);
    // A message built with the constructor is a chat message, whereas a parsed one without a type
    // attribute is Normal, as checked below. Unlike an IQ, it gets no id on construction.
    QCOMPARE(message.type(), KorviMessage::Chat);
    QVERIFY(message.id().isEmpty());
    QVERIFY(message.stamp().isNull());
    QCOMPARE(message.from(), u"a@example.org"_s);
    QCOMPARE(message.to(), u"b@example.org"_s);
    QCOMPARE(message.body(), u"hi"_s);
    QCOMPARE(message.thread(), u"t"_s);
    QVERIFY(message.isXmppStanza());
    QVERIFY(!message.hasSubject());
    QCOMPARE(message.state(), KorviMessage::NoState);
    QCOMPARE(message.marker(), KorviMessage::NoMarker);
    QCOMPARE(message.encryptionMethod(), Korvi::NoEncryption);

    const auto empty = parsed(u"<message/>"_s);
    QCOMPARE(empty.type(), KorviMessage::Normal);
    QVERIFY(empty.extensions().isEmpty());
    // The qualified call reaches the list of the base class, which extensions() of the message
    // hides. A message has both: its own list is filled by parsing, and the inherited one holds
    // what a caller passed to setExtensions().
    QVERIFY(empty.KorviStanza::extensions().isEmpty());
    QCOMPARE(written(empty), u"<message type=\"normal\"/>"_s);
}

void tst_Message::type_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<KorviMessage::Type>("type");
    QTest::addColumn<QString>("writtenAs");

    QTest::newRow("error") << u"type='error'"_s << KorviMessage::Error << u"error"_s;
    QTest::newRow("normal") << u"type='normal'"_s << KorviMessage::Normal << u"normal"_s;
    QTest::newRow("chat") << u"type='chat'"_s << KorviMessage::Chat << u"chat"_s;
    QTest::newRow("groupchat") << u"type='groupchat'"_s << KorviMessage::GroupChat
                               << u"groupchat"_s;
    QTest::newRow("headline") << u"type='headline'"_s << KorviMessage::Headline << u"headline"_s;
    // Leaves the attribute out altogether. This case, unknown text and another letter case all
    // read as Normal, and the type is then written out in full.
    QTest::newRow("missing") << QString() << KorviMessage::Normal << u"normal"_s;
    QTest::newRow("unknown") << u"type='broadcast'"_s << KorviMessage::Normal << u"normal"_s;
    QTest::newRow("other case") << u"type='Chat'"_s << KorviMessage::Normal << u"normal"_s;
}

void tst_Message::type()
{
    QFETCH(QString, attribute);
    QFETCH(KorviMessage::Type, type);
    QFETCH(QString, writtenAs);

    const auto message = parsed(u"<message "_s + attribute + u"/>"_s);
    QCOMPARE(message.type(), type);
    QCOMPARE(streamDom(written(message)).attribute(u"type"_s), writtenAs);
}

void tst_Message::payloadRoundTrip_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<Part>("part");
    QTest::addColumn<bool>("exact");
    QTest::addColumn<Check>("check");
    QTest::addColumn<SceMode>("mode");

    const std::pair<const char *, SceMode> modes[] = {
        {"all", Korvi::AllParts},
        {"public", Korvi::PublicPart},
        {"sensitive", Korvi::SensitivePart},
    };
    // The outer braces make copies of both tables, which is cheap because QList shares its data
    // until one side changes it. Each row is combined with the three modes and named after both,
    // for example "body, public".
    for (const auto &rows : {payloadRows(), alternativeRows()}) {
        for (const auto &row : rows) {
            for (const auto &[modeName, mode] : modes) {
                QTest::addRow("%s, %s", row.name, modeName)
                    << row.xml << row.part << row.exact << row.check << mode;
            }
        }
    }
}

void tst_Message::payloadRoundTrip()
{
    QFETCH(QString, payload);
    QFETCH(Part, part);
    QFETCH(bool, exact);
    QFETCH(Check, check);
    QFETCH(SceMode, mode);

    // Reading and writing use the same mode in this test. What one mode writes and another one
    // reads is the subject of sensitivePartOfEnvelope().
    const auto message = parsed(messageXml(payload), mode);
    const auto input = canonicalPayload(payload);
    // Parsing a message must not fill the inherited list. Payload kept there would be written a
    // second time next to the message's own list.
    QVERIFY(message.KorviStanza::extensions().isEmpty());

    if (readsTyped(part, mode)) {
        QVERIFY(check(message, mode));
        // Together with the check before it this shows that a payload is held in exactly one
        // place. If it were also kept as an extension, it would be written twice.
        QVERIFY2(message.extensions().isEmpty(), "a typed payload was also kept as extension");
    } else {
        // The expected number is that of the elements in the payload, not 1, because the rows with
        // hints hold several.
        QVERIFY2(holdsOnlyElements(message, input.size()),
                 "a payload of the other part must be kept as generic element");
    }

    const auto output = canonicalChildren(streamDom(written(message, mode)));
    // False only for call payloads in the public part, which are read but not written. A payload
    // that was not read as typed is always written, since it was kept as a generic element.
    if (!readsTyped(part, mode) || writesTyped(part, mode)) {
        // A generic element comes back unchanged even in a row that is not exact, because Korvi
        // did not interpret it and so has no form of its own for it.
        if (exact || !readsTyped(part, mode)) {
            QCOMPARE(output, input);
        } else {
            // Written as Korvi writes it: the value survives, and writing again is stable.
            const auto again = parsed(written(message, mode), mode);
            QVERIFY(check(again, mode));
            QCOMPARE(canonicalChildren(streamDom(written(again, mode))), output);
        }
    } else {
        // Empty output is required here, not just output without this payload. On failure the
        // message lists what was written.
        QVERIFY2(output.isEmpty(), qPrintable(output.join(u'\n')));
    }
}

void tst_Message::allPayloadsTogether_data()
{
    QTest::addColumn<SceMode>("mode");
    QTest::newRow("all") << Korvi::AllParts;
    QTest::newRow("public") << Korvi::PublicPart;
    QTest::newRow("sensitive") << Korvi::SensitivePart;
}

void tst_Message::allPayloadsTogether()
{
    QFETCH(SceMode, mode);

    // Given in reverse order; written in the fixed order whatever the input order was.
    QString payload;
    // Prepending row by row turns the table around. If the message were written in the order of
    // the input, or in the order in which the fields were set, the comparison at the end would
    // fail.
    for (const auto &row : payloadRows()) {
        payload.prepend(row.xml);
    }
    const auto message = parsed(messageXml(payload), mode);
    for (const auto &row : payloadRows()) {
        if (readsTyped(row.part, mode)) {
            QVERIFY2(row.check(message, mode), row.name);
        }
    }

    // What was written is one well-formed stanza to a strict parser too.
    const auto strict
        = KorviTest::parseStrictly(KorviTest::inClientStream(written(message, mode).toUtf8()));
    QVERIFY2(strict.isWellFormed(), qPrintable(strict.error));
    QCOMPARE(strict.atDepth(1).size(), 1);

    const auto output = canonicalChildren(streamDom(written(message, mode)));
    // Typed payloads in the fixed order, then what the message held as extensions in document
    // order (which is reversed here).
    QStringList typedPart;
    QStringList kept;
    for (const auto &row : payloadRows()) {
        const auto elements = canonicalPayload(row.xml);
        if (!readsTyped(row.part, mode)) {
            // The rows are visited from first to last while the input runs the other way, so each
            // new group goes in front of those before it. Within a row the elements keep their
            // order.
            kept = elements + kept;
        } else if (mode == Korvi::PublicPart && row.xml.startsWith(u"<body>")) {
            // The e2ee fallback body comes first.
            typedPart = elements + typedPart;
        } else if (writesTyped(row.part, mode)) {
            // Inexact rows add nothing to the expected list, because their written form is not
            // known to the test. They are counted separately further down.
            typedPart += row.exact ? elements : QStringList();
        }
    }
    QStringList exactOutput;
    // Drops the output of the inexact rows and leaves the elements with a known form, in the order
    // in which they were written. The comparison then finds one that is absent, doubled or out of
    // place.
    for (const auto &element : output) {
        if (typedPart.contains(element) || kept.contains(element)) {
            exactOutput.append(element);
        }
    }
    QCOMPARE(exactOutput, typedPart + kept);

    // Nothing else was written: the payloads that are not written exactly each appear once.
    qsizetype inexact = 0;
    for (const auto &row : payloadRows()) {
        if (readsTyped(row.part, mode) && writesTyped(row.part, mode) && !row.exact) {
            inexact += countOf(row.xml);
        }
    }
    // Closes the gap left by the filter above. An element that matches nothing would be dropped
    // there without notice, but it makes the total too large here.
    QCOMPARE(output.size(), exactOutput.size() + inexact);
}

void tst_Message::writeOrder()
{
    // The typical chat message.
    KorviMessage message(u"alice@example.org/phone"_s, u"bob@example.org"_s, u"Hi"_s);
    message.setId(u"m-1"_s);
    message.setLang(u"en"_s);
    message.setOriginId(u"m-1"_s);
    message.setReceiptRequested(true);
    message.setMarkable(true);
    message.setState(KorviMessage::Active);
    // The whole text is compared, with the attributes in the order language, id, to, from and
    // type. The payloads come out in the fixed order, although the setters were called in another
    // one.
    QCOMPARE(written(message),
             u"<message xml:lang=\"en\" id=\"m-1\" to=\"bob@example.org\" "
             "from=\"alice@example.org/phone\" type=\"chat\">"
             "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"m-1\"/><body>Hi</body>"
             "<active xmlns=\"http://jabber.org/protocol/chatstates\"/>"
             "<request xmlns=\"urn:xmpp:receipts\"/>"
             "<markable xmlns=\"urn:xmpp:chat-markers:0\"/></message>"_s);

    // The error comes first; extended addresses and generic elements come last.
    message.setError(
        KorviStanza::Error(KorviStanza::Error::Cancel, KorviStanza::Error::ServiceUnavailable));
    KorviExtendedAddress address;
    address.setType(u"to"_s);
    address.setJid(u"carol@example.org"_s);
    message.setExtendedAddresses({address});
    // Pushes into the message's own list, which is written right after the typed payloads. The
    // setExtensions() call below fills the inherited list, which comes last, after the addresses.
    message.extensions().push(Korvi::Xml::Element(u"custom"_s, u"urn:example"_s));
    KorviElement generic;
    generic.setTagName(u"generic"_s);
    message.setExtensions({generic});
    QStringList order;
    const auto dom = streamDom(written(message));
    for (auto child = dom.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        order.append(child.tagName());
    }
    // The parentheses around the list are needed: the preprocessor would otherwise take the commas
    // between the braces as separators of macro arguments.
    QCOMPARE(order,
             (QStringList {u"error"_s, u"origin-id"_s, u"body"_s, u"active"_s, u"request"_s,
                           u"markable"_s, u"custom"_s, u"addresses"_s, u"generic"_s}));

    // The mode selects payloads; the stanza's own addresses and generic elements are written
    // whatever the mode.
    QString sensitive;
    QXmlStreamWriter writer(&sensitive);
    message.toXml(&writer, Korvi::SensitivePart);
    QVERIFY(sensitive.contains(u"<addresses"));
    QVERIFY(sensitive.contains(u"<generic/>"));
    // The origin id is a public payload and must be absent, which shows that the mode was applied
    // at all. Addresses and generic elements belong to the stanza and are written by toXml() all
    // the same.
    QVERIFY(!sensitive.contains(u"origin-id"));
}

void tst_Message::writing_data()
{
    QTest::addColumn<KorviMessage>("message");
    QTest::addColumn<SceMode>("mode");
    QTest::addColumn<QString>("baseNamespace");
    QTest::addColumn<QString>("expected");

    KorviMessage body;
    body.setBody(u"secret"_s);
    // A null string as expectation means that nothing is written. A body must not leak into the
    // public part even when there is no fallback text to put in its place.
    QTest::newRow("body is not public") << body << Korvi::PublicPart << QString() << QString();
    KorviMessage fallbackBody = body;
    fallbackBody.setE2eeFallbackBody(u"This message is encrypted."_s);
    QTest::newRow("e2ee fallback body is public") << fallbackBody << Korvi::PublicPart << QString()
                                                  << u"<body>This message is encrypted.</body>"_s;
    // Both texts are set, and the mode picks one of them. With all parts only the real body is
    // written, so a message never has two body elements from these two fields.
    QTest::newRow("e2ee fallback body only in public")
        << fallbackBody << Korvi::AllParts << QString() << u"<body>secret</body>"_s;
    QTest::newRow("body in base namespace") << body << Korvi::SensitivePart << u"jabber:client"_s
                                            << u"<body xmlns=\"jabber:client\">secret</body>"_s;

    // Body, subject and thread have no namespace of their own and take that of the stanza. Inside
    // an envelope with another default namespace they would end up in that one, so the base
    // namespace passed by the caller is declared on each of them.
    KorviMessage baseElements;
    baseElements.setSubject(QString());
    baseElements.setThread(u"t-1"_s);
    baseElements.setParentThread(u"p-1"_s);
    QTest::newRow("subject and thread in base namespace")
        << baseElements << Korvi::SensitivePart << u"jabber:client"_s
        << u"<subject xmlns=\"jabber:client\"/><thread xmlns=\"jabber:client\" "
           "parent=\"p-1\">t-1</thread>"_s;

    // Added in the order Store, NoCopy, but written the other way round: the output follows the
    // table of hints and not the order of the calls.
    KorviMessage hints;
    hints.addHint(KorviMessage::Store);
    hints.addHint(KorviMessage::NoCopy);
    QTest::newRow("hints in table order")
        << hints << Korvi::AllParts << QString()
        << u"<no-copy xmlns=\"urn:xmpp:hints\"/><store xmlns=\"urn:xmpp:hints\"/>"_s;

    KorviMessage stanzaIds;
    // The first entry has an id only and the second a source only. An empty source is left out,
    // while the id attribute is written even when empty.
    stanzaIds.setStanzaIds({{u"a"_s, {}}, {{}, u"archive"_s}});
    QTest::newRow("stanza ids") << stanzaIds << Korvi::PublicPart << QString()
                                << u"<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"a\"/>"
                                   "<stanza-id xmlns=\"urn:xmpp:sid:0\" id=\"\" by=\"archive\"/>"_s;

    KorviMessage marker;
    marker.setMarker(KorviMessage::Acknowledged);
    QTest::newRow("marker without id") << marker << Korvi::AllParts << QString()
                                       << u"<acknowledged xmlns=\"urn:xmpp:chat-markers:0\" "
                                          "id=\"\"/>"_s;

    // Asking for a receipt and giving one exclude each other in one message. With both set, only
    // the confirmation for "m-0" is written.
    KorviMessage receipt;
    receipt.setId(u"m-1"_s);
    receipt.setReceiptRequested(true);
    receipt.setReceiptId(u"m-0"_s);
    QTest::newRow("received wins over request")
        << receipt << Korvi::AllParts << QString()
        << u"<received xmlns=\"urn:xmpp:receipts\" id=\"m-0\"/>"_s;

    // 05:04:05 at two hours east of UTC is written as 03:04:05Z. The stamp has no milliseconds, so
    // no fraction appears.
    KorviMessage stamp;
    stamp.setStamp(QDateTime(QDate(2024, 1, 2), QTime(5, 4, 5), QTimeZone(2 * 3600)));
    QTest::newRow("new stamp as delay in UTC")
        << stamp << Korvi::AllParts << QString()
        << u"<delay xmlns=\"urn:xmpp:delay\" stamp=\"2024-01-02T03:04:05Z\"/>"_s;
    // Parsing remembers that the stamp came in the old form, and writing uses that form again. The
    // "from" attribute of the element is not kept.
    auto legacy = parsed(
        messageXml(u"<x xmlns='jabber:x:delay' from='example.org' stamp='20020910T23:41:07'/>"_s));
    QTest::newRow("legacy delay stays legacy")
        << legacy << Korvi::AllParts << QString()
        << u"<x xmlns=\"jabber:x:delay\" stamp=\"20020910T23:41:07\"/>"_s;
    // Setting a new time changes the value but not the remembered form. A caller who reuses a
    // parsed message thus may still write the old format; a new message uses the current one.
    legacy.setStamp(QDateTime(QDate(2003, 1, 2), QTime(3, 4, 5), Qt::UTC));
    QTest::newRow("set stamp keeps the legacy form")
        << legacy << Korvi::AllParts << QString()
        << u"<x xmlns=\"jabber:x:delay\" stamp=\"20030102T03:04:05\"/>"_s;
    // There is no month 13, so the date is invalid. An invalid stamp is treated like none and
    // writes no element, in place of one with an empty attribute.
    KorviMessage invalidStamp;
    invalidStamp.setStamp(QDateTime(QDate(2024, 13, 1), QTime(1, 1)));
    QTest::newRow("invalid stamp") << invalidStamp << Korvi::AllParts << QString() << QString();

    KorviMessage emptySubject;
    // A null string is a subject that is present but empty, as used in rooms to clear the topic.
    // Only the empty optional further down means that there is no subject.
    emptySubject.setSubject(QString());
    QTest::newRow("empty subject")
        << emptySubject << Korvi::AllParts << QString() << u"<subject/>"_s;
    emptySubject.setSubject(std::nullopt);
    QTest::newRow("no subject") << emptySubject << Korvi::AllParts << QString() << QString();

    // The private mark is public and must not appear in this part. The fallback marker and the
    // generic element are written in each mode, in this order.
    KorviMessage tail;
    tail.setFallbackMarkers({KorviFallback(u"urn:xmpp:reply:0"_s, {})});
    tail.extensions().push(Korvi::Xml::Element(u"custom"_s, u"urn:example"_s));
    tail.setPrivate(true);
    QTest::newRow("tail in sensitive part")
        << tail << Korvi::SensitivePart << QString()
        << u"<fallback xmlns=\"urn:xmpp:fallback:0\" for=\"urn:xmpp:reply:0\"/>"
           "<custom xmlns=\"urn:example\"/>"_s;

    // The writing half of the rule for calls: the fields are set by the program here and not
    // parsed, and the public part still leaves them out.
    KorviMessage calls;
    KorviJingleMessageInitiationElement propose;
    propose.setType(KorviJingleMessageInitiationElement::Type::Propose);
    propose.setId(u"c-1"_s);
    calls.setJingleMessageInitiationElement(propose);
    KorviCallInviteElement invite;
    invite.setType(KorviCallInviteElement::Type::Invite);
    calls.setCallInviteElement(invite);
    QTest::newRow("calls are not public") << calls << Korvi::PublicPart << QString() << QString();

    // A spoiler without a hint is an element without text. The flag alone is enough to write it.
    KorviMessage spoiler;
    spoiler.setIsSpoiler(true);
    QTest::newRow("spoiler without hint")
        << spoiler << Korvi::AllParts << QString() << u"<spoiler xmlns=\"urn:xmpp:spoiler:0\"/>"_s;

    KorviMessage mix;
    mix.setMixUserNick(u"A"_s);
    QTest::newRow("mix nick only") << mix << Korvi::AllParts << QString()
                                   << u"<mix xmlns=\"urn:xmpp:mix:core:1\"><nick>A</nick></mix>"_s;

    // No name is written although encryptionName() would return "OMEMO 2" for this method. That
    // name is for display; only one set by the caller goes into the XML.
    KorviMessage encryption;
    encryption.setEncryptionMethod(Korvi::Omemo2);
    QTest::newRow("encryption without name")
        << encryption << Korvi::PublicPart << QString()
        << u"<encryption xmlns=\"urn:xmpp:eme:0\" namespace=\"urn:xmpp:omemo:2\"/>"_s;

    KorviMessage reply;
    reply.setReply(Korvi::Reply {{}, u"m-0"_s});
    QTest::newRow("reply without author") << reply << Korvi::AllParts << QString()
                                          << u"<reply xmlns=\"urn:xmpp:reply:0\" id=\"m-0\"/>"_s;
}

void tst_Message::writing()
{
    QFETCH(KorviMessage, message);
    QFETCH(SceMode, mode);
    QFETCH(QString, baseNamespace);
    QFETCH(QString, expected);

    // serializeExtensions() writes the payloads without an element around them, so the test
    // supplies one. In real use that is the place of the envelope, and the base namespace is
    // passed for it.
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartElement(u"content"_s);
    message.serializeExtensions(&writer, mode, baseNamespace);
    writer.writeEndElement();
    // An element without content is written as a single empty tag, so the two cases need different
    // expected texts.
    QCOMPARE(xml,
             expected.isEmpty() ? u"<content/>"_s : u"<content>"_s + expected + u"</content>"_s);
}

void tst_Message::parsing_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<SceMode>("mode");
    QTest::addColumn<Check>("check");
    // The number of elements expected in extensions(). It tells apart two outcomes that both leave
    // the typed field empty: 1 for an element that was kept whole, and 0 for one that was read or
    // dropped.
    QTest::addColumn<int>("kept");

    // Wrapped in Check because the column has that type: a bare lambda has a type of its own and
    // would not fit. The mark itself is public, so the sensitive part keeps it as an element and
    // does not switch it on.
    QTest::newRow("private in sensitive part")
        << u"<private xmlns='urn:xmpp:carbons:2'/>"_s << Korvi::SensitivePart
        << Check([](const KorviMessage &m, SceMode) { return !m.isPrivate(); }) << 1;
    // The body is recognised by its name, whatever its namespace. The text lands in the field and
    // nothing is kept beside it.
    QTest::newRow("body in foreign namespace")
        << u"<body xmlns='urn:example'>x</body>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.body() == u"x"; }) << 0;
    // The current form wins over the old one in both orders, as this row and the next one show,
    // for the time as well as for the form used for writing.
    QTest::newRow("legacy delay then delay")
        << u"<x xmlns='jabber:x:delay' stamp='20020910T23:41:07'/>"
           "<delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25Z'/>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.stamp() == QDateTime(QDate(2002, 9, 10), QTime(23, 8, 25), Qt::UTC)
                   && written(m).contains(u"urn:xmpp:delay");
           })
        << 0;
    QTest::newRow("delay then legacy delay")
        << u"<delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25Z'/>"
           "<x xmlns='jabber:x:delay' stamp='20020910T23:41:07'/>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.stamp() == QDateTime(QDate(2002, 9, 10), QTime(23, 8, 25), Qt::UTC)
                   && written(m).contains(u"urn:xmpp:delay");
           })
        << 0;
    // 23:08:25 at seven hours west of UTC is 06:08:25 UTC on the following day, so the date
    // changes as well.
    QTest::newRow("delay with offset")
        << u"<delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25-07:00'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) {
               return m.stamp() == QDateTime(QDate(2002, 9, 11), QTime(6, 8, 25), Qt::UTC);
           })
        << 0;
    QTest::newRow("delay without stamp")
        << u"<delay xmlns='urn:xmpp:delay'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) {
               return !m.stamp().isValid() && !written(m).contains(u"delay");
           })
        << 0;
    // The old element accepts its own compact format only. A time in the current format is not
    // read, and the element is not kept either.
    QTest::newRow("legacy delay not in its format")
        << u"<x xmlns='jabber:x:delay' stamp='2002-09-10T23:41:07Z'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return !m.stamp().isValid(); }) << 0;
    // A confirmation without an id takes the id of the message that carries it, here "m-1" from
    // messageXml().
    QTest::newRow("receipt without id")
        << u"<received xmlns='urn:xmpp:receipts'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.receiptId() == u"m-1"; }) << 0;
    QTest::newRow("inactive") << u"<inactive xmlns='http://jabber.org/protocol/chatstates'/>"_s
                              << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
                                     return m.state() == KorviMessage::Inactive;
                                 })
                              << 0;
    // An unknown state after a known one resets the field to NoState. This differs from the
    // unknown marker below, which leaves the earlier marker in place.
    QTest::newRow("unknown chat state")
        << u"<active xmlns='http://jabber.org/protocol/chatstates'/>"
           "<thinking xmlns='http://jabber.org/protocol/chatstates'/>"_s
        << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.state() == KorviMessage::NoState; })
        << 0;
    QTest::newRow("displayed without thread")
        << u"<displayed xmlns='urn:xmpp:chat-markers:0' id='x-1'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) {
               return m.marker() == KorviMessage::Displayed && m.markedId() == u"x-1"
                   && m.markedThread().isNull();
           })
        << 0;
    // The unknown element changes neither the kind nor the id, so no mixture of both markers can
    // arise. It is not kept either.
    QTest::newRow("unknown marker")
        << u"<displayed xmlns='urn:xmpp:chat-markers:0' id='x-1'/>"
           "<seen xmlns='urn:xmpp:chat-markers:0' id='x-2'/>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.marker() == KorviMessage::Displayed && m.markedId() == u"x-1";
           })
        << 0;
    // Everything in the namespace of the hints is consumed. An unknown hint is dropped for good
    // and is not passed on when the message is written again.
    QTest::newRow("unknown hint")
        << u"<no-store xmlns='urn:xmpp:hints'/><no-ads xmlns='urn:xmpp:hints'/>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.hasHint(KorviMessage::NoStore) && !m.hasHint(KorviMessage::Store)
                   && !written(m).contains(u"no-ads");
           })
        << 0;
    // Both ids are stored, and the accessors for a single id answer with the last one.
    QTest::newRow("two stanza ids")
        << u"<stanza-id xmlns='urn:xmpp:sid:0' id='s-1' by='a'/>"
           "<stanza-id xmlns='urn:xmpp:sid:0' id='s-2' by='b'/>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.stanzaIds().size() == 2 && m.stanzaId() == u"s-2" && m.stanzaIdBy() == u"b";
           })
        << 0;
    QTest::newRow("xhtml body in no namespace")
        << u"<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns=''>x</body></html>"_s
        << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.xhtml().isEmpty(); }) << 0;
    QTest::newRow("xhtml without body")
        << u"<html xmlns='http://jabber.org/protocol/xhtml-im'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.xhtml().isEmpty(); }) << 0;
    QTest::newRow("reaction in other namespace")
        << u"<reactions xmlns='urn:xmpp:reactions:1' id='x'><reaction>a</reaction></reactions>"_s
        << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return !m.reaction().has_value(); }) << 1;
    // Without an id the proposal does not parse as a call action. It is then not lost but kept as
    // a generic element, hence the 1.
    QTest::newRow("jingle message initiation without id")
        << u"<propose xmlns='urn:xmpp:jingle-message:0'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) {
               return !m.jingleMessageInitiationElement().has_value();
           })
        << 1;
    // Only states that at most one share results and that the element is not kept in extensions().
    QTest::newRow("file sharing that does not read")
        << u"<file-sharing xmlns='urn:xmpp:sfs:0'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return m.sharedFiles().size() <= 1; }) << 0;
    QTest::newRow("fallback in other namespace")
        << u"<fallback xmlns='urn:xmpp:fallback:1'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return !m.isFallback(); }) << 1;
    // Error and addresses are read by the base class. The 0 shows that the message does not keep
    // them a second time as unknown payload.
    QTest::newRow("error and addresses are the stanza's")
        << u"<error type='cancel'><item-not-found "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
           "<addresses xmlns='http://jabber.org/protocol/address'><address type='cc' "
           "jid='c@example.org'/></addresses>"_s
        << Korvi::AllParts << Check([](const KorviMessage &m, SceMode) {
               return m.errorOptional()
                   && m.errorOptional()->condition() == KorviStanza::Error::ItemNotFound
                   && m.extendedAddresses().size() == 1;
           })
        << 0;
    // Messages differ from IQs here. An IQ keeps a foreign "error" as payload, whereas a message
    // skips each child of that name, so this one is neither stored nor written again.
    QTest::newRow("error in other namespace is skipped as well")
        << u"<error xmlns='urn:example'/>"_s << Korvi::AllParts
        << Check([](const KorviMessage &m, SceMode) { return !m.errorOptional(); }) << 0;
}

void tst_Message::parsing()
{
    QFETCH(QString, payload);
    QFETCH(SceMode, mode);
    QFETCH(Check, check);
    QFETCH(int, kept);

    const auto message = parsed(messageXml(payload), mode);
    QVERIFY(check(message, mode));
    QVERIFY(holdsOnlyElements(message, kept));
    QVERIFY(message.KorviStanza::extensions().isEmpty());
}

void tst_Message::repeatedPayloads()
{
    // Three rules for repeated elements in one message: body, MIX data and encryption are replaced
    // by the later one, links and fallback markers add up, and for the old delay the first one
    // counts.
    const auto message = parsed(messageXml(
        u"<body>one</body><body>two</body>"
        "<mix xmlns='urn:xmpp:mix:core:1'><jid>a@example.org</jid><nick>A</nick></mix>"
        "<mix xmlns='urn:xmpp:mix:core:1'><jid>b@example.org</jid></mix>"
        "<encryption xmlns='urn:xmpp:eme:0' namespace='urn:xmpp:otr:0' name='x'/>"
        "<encryption xmlns='urn:xmpp:eme:0' namespace='jabber:x:encrypted'/>"
        "<x xmlns='jabber:x:oob'><url>u1</url></x><x xmlns='jabber:x:oob'><url>u2</url></x>"
        "<fallback xmlns='urn:xmpp:fallback:0' for='a'/><fallback xmlns='urn:xmpp:fallback:0' "
        "for='b'/>"
        "<x xmlns='jabber:x:delay' stamp='20020910T23:41:07'/>"
        "<x xmlns='jabber:x:delay' stamp='20030910T23:41:07'/>"_s));
    QCOMPARE(message.body(), u"two"_s);
    QCOMPARE(message.mixUserJid(), u"b@example.org"_s);
    // The second MIX element has no nick. The first nick must not remain, as it would then stand
    // beside the address of somebody else.
    QVERIFY(message.mixUserNick().isEmpty());
    QCOMPARE(message.encryptionMethod(), Korvi::LegacyOpenPgp);
    // The name "x" belonged to the first encryption element and is gone with it. What is returned
    // is the built-in name for the method of the second one.
    QCOMPARE(message.encryptionName(), u"Legacy OpenPGP"_s);
    QCOMPARE(message.outOfBandUrls().size(), 2);
    QCOMPARE(message.outOfBandUrls().at(1).url(), u"u2"_s);
    QCOMPARE(message.fallbackMarkers().size(), 2);
    QCOMPARE(message.fallbackMarkers().at(1).forNamespace(), u"b"_s);
    // The first legacy delay counts.
    QCOMPARE(message.stamp().date().year(), 2002);
}

void tst_Message::reparseKeepsFields()
{
    auto message = parsed(messageXml(u"<body>b</body><x xmlns='urn:a'/>"_s));
    // Parsing into a used message adds to it. Body and kept elements from the first round remain,
    // while id and type are overwritten: the second text has no type, so it becomes Normal. A
    // caller who wants a clean result needs a new object.
    message.parse(
        streamDom(u"<message id='m-2'><subject>s</subject><y xmlns='urn:b'/></message>"_s));
    QCOMPARE(message.body(), u"b"_s);
    QCOMPARE(message.subject(), u"s"_s);
    QCOMPARE(message.id(), u"m-2"_s);
    QCOMPARE(message.type(), KorviMessage::Normal);
    // The message's own list counts in size_t, unlike the lists of Qt, and QCOMPARE wants the same
    // type on both sides.
    QCOMPARE(message.extensions().size(), size_t(2));
    QCOMPARE(std::any_cast<Korvi::Xml::Element>(message.extensions().items().at(0)).xmlns(),
             u"urn:a"_s);
    QCOMPARE(std::any_cast<Korvi::Xml::Element>(message.extensions().items().at(1)).xmlns(),
             u"urn:b"_s);
}

void tst_Message::sensitivePartOfEnvelope()
{
    // What the encryption module does: the sensitive part goes into the envelope's content, the
    // message itself is sent in its public part, and the decrypted content is parsed back.
    KorviMessage message(u"alice@example.org/phone"_s, u"bob@example.org"_s, u"secret"_s);
    message.setId(u"m-1"_s);
    message.setOriginId(u"m-1"_s);
    message.setE2eeFallbackBody(u"This message is encrypted."_s);
    message.setFallbackMarkers({KorviFallback(u"urn:xmpp:omemo:2"_s, {{KorviFallback::Body, {}}})});
    // A reaction without emojis is still a reaction, for instance to take back earlier ones. It
    // must arrive as present and not be dropped as empty.
    message.setReaction(KorviMessageReaction());
    KorviJingleMessageInitiationElement propose;
    propose.setType(KorviJingleMessageInitiationElement::Type::Propose);
    propose.setId(u"call-1"_s);
    message.setJingleMessageInitiationElement(propose);
    KorviCallInviteElement invite;
    invite.setType(KorviCallInviteElement::Type::Invite);
    invite.setVideo(true);
    message.setCallInviteElement(invite);

    // The envelope has its own default namespace, so the client namespace is passed along to be
    // declared on the body. Without it the body would be written in the namespace of the envelope.
    QString content;
    QXmlStreamWriter writer(&content);
    writer.writeStartElement(u"content"_s);
    writer.writeDefaultNamespace(u"urn:xmpp:sce:1"_s);
    writer.writeStartElement(u"payload"_s);
    message.serializeExtensions(&writer, Korvi::SensitivePart, u"jabber:client"_s);
    writer.writeEndElement();
    writer.writeEndElement();

    const auto publicXml = written(message, Korvi::PublicPart);
    // None of the private content may be in the public text, and that includes the two call
    // payloads. They are in the sensitive part only.
    QVERIFY(!publicXml.contains(u"secret"));
    QVERIFY(!publicXml.contains(u"propose"));
    QVERIFY(!publicXml.contains(u"call-invites"));

    KorviMessage received;
    // Read with all parts, so the notice for clients without decryption lands in the ordinary body
    // field, where such a client would show it.
    received.parse(streamDom(publicXml));
    QCOMPARE(received.body(), u"This message is encrypted."_s);
    // Markers add up over several parses. The public text already brought one, and without
    // clearing it the count after the second step would be 2 and not 1.
    received.setFallbackMarkers({});
    received.setBody({});
    QDomDocument document;
    // The second argument turns on namespace processing. The payloads are told apart by namespace
    // and could not be recognised without it.
    QVERIFY(document.setContent(content, true));
    // Reads the children of the payload element into the message that already holds the public
    // fields. The origin id from the first step therefore has to be there still.
    received.parseExtensions(document.documentElement().firstChildElement(), Korvi::SensitivePart);

    QCOMPARE(received.body(), u"secret"_s);
    QCOMPARE(received.originId(), u"m-1"_s);
    QVERIFY(received.reaction());
    QVERIFY(received.jingleMessageInitiationElement());
    QCOMPARE(received.jingleMessageInitiationElement()->id(), u"call-1"_s);
    QVERIFY(received.callInviteElement());
    QVERIFY(received.callInviteElement()->video());
    QCOMPARE(received.fallbackMarkers().size(), 1);
    QVERIFY(received.extensions().isEmpty());
}

void tst_Message::voiceRequestNeedsFormType_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("isVoiceRequest");

    // The role alone is enough; the row has no nick. What makes the form a voice request is the
    // value of its FORM_TYPE field.
    QTest::newRow("voice request")
        << u"<x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'>"
           "<value>http://jabber.org/protocol/muc#request</value></field>"
           "<field var='muc#role'><value>participant</value></field></x>"_s
        << true;
    QTest::newRow("other form type")
        << u"<x xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE' type='hidden'>"
           "<value>urn:example:poll</value></field><field var='muc#roomnick'><value>n</value>"
           "</field></x>"_s
        << false;
    // An ordinary form with no FORM_TYPE at all must not be mistaken for a request either.
    QTest::newRow("no form type") << u"<x xmlns='jabber:x:data' type='form'><field var='q'/></x>"_s
                                  << false;
}

void tst_Message::voiceRequestNeedsFormType()
{
    QFETCH(QString, form);
    QFETCH(bool, isVoiceRequest);

    const auto message = parsed(messageXml(form));
    QCOMPARE(message.mucVoiceRequest().has_value(), isVoiceRequest);
    // A form that is something else is kept as one generic element, so that other code can still
    // handle it. A recognised one leaves nothing in the list.
    QVERIFY(holdsOnlyElements(message, isVoiceRequest ? 0 : 1));
    if (!isVoiceRequest) {
        // Kept whole.
        QCOMPARE(canonicalChildren(streamDom(written(message))), canonicalPayload(form));
    }
}

void tst_Message::xhtmlWrittenNodeByNode_data()
{
    // The markup is set as a string by the program. A null expectation in the next column means
    // that writing it has to be refused; the remaining rows give the text between the body tags.
    QTest::addColumn<QString>("xhtml");
    QTest::addColumn<QString>("expected");

    QTest::newRow("markup") << u"<p>Hi <strong>there</strong></p>"_s
                            << u"<p>Hi <strong>there</strong></p>"_s;
    // The numeric reference is resolved when the markup is read and written as the character
    // itself. The ampersand and the angle brackets are escaped again.
    QTest::newRow("attributes and entities")
        << u"<a href='https://example.org/?a=1&amp;b=2'>&lt;link&gt; &#x263A;</a>"_s
        << u"<a href=\"https://example.org/?a=1&amp;b=2\">&lt;link&gt; \u263A</a>"_s;
    QTest::newRow("text only") << u"plain &amp; simple"_s << u"plain &amp; simple"_s;
    QTest::newRow("comments and processing instructions are dropped")
        << u"<p>a<!-- note -->b<?pi data?></p>"_s << u"<p>ab</p>"_s;
    // Prefix and declaration are kept, so that names outside XHTML keep their meaning.
    QTest::newRow("foreign namespace") << u"<p xmlns:x='urn:x' x:a='1'><x:b/></p>"_s
                                       << u"<p xmlns:x=\"urn:x\" x:a=\"1\"><x:b/></p>"_s;
    // Markup that ends the elements around it. Copied into the output as it is, it would finish
    // the message and begin another one; it is refused because it is not well-formed by itself.
    QTest::newRow("closing the message")
        << u"</body></html></message><message to='x'>"_s << QString();
    QTest::newRow("unbalanced") << u"<p>open"_s << QString();
    // Balanced only together with the body tags around it. It has to be checked alone, since
    // inside the finished message it would look like well-formed XML.
    QTest::newRow("second body") << u"a</body><body>b"_s << QString();
    // This entity is known from HTML, but XML predefines only five, and this is not one of them.
    QTest::newRow("undeclared entity") << u"a&nbsp;b"_s << QString();
    // A document type cannot stand inside an element. Refusing it also means that no entity
    // defined there is ever expanded.
    QTest::newRow("doctype") << u"<!DOCTYPE x [<!ENTITY e 'boom'>]>&e;"_s << QString();
    QTest::newRow("unbound prefix") << u"<x:p>a</x:p>"_s << QString();
    // Not well-formed, but Qt's reader lets them through: only the attribute is left out.
    QTest::newRow("attribute names that are not XML names")
        << u"<p a$b='1' c='2' d~e='3'>x</p>"_s << u"<p c=\"2\">x</p>"_s;
    // The escaped characters in the declaration become real ones on reading. They must be escaped
    // again on writing, or the declaration would end early and the rest would turn into markup.
    QTest::newRow("namespace with markup")
        << u"<p xmlns:x='urn:x&quot;&gt;&lt;/body&gt;' x:a='1'>x</p>"_s
        << u"<p xmlns:x=\"urn:x&quot;&gt;&lt;/body&gt;\" x:a=\"1\">x</p>"_s;
}

void tst_Message::xhtmlWrittenNodeByNode()
{
    QFETCH(QString, xhtml);
    QFETCH(QString, expected);

    KorviMessage message;
    message.setId(u"m-1"_s);
    message.setXhtml(xhtml);
    message.setBody(u"plain"_s);

    // A null expectation: the markup is not written at all.
    const bool wellFormed = !expected.isNull();
    if (!wellFormed) {
        // Announces the warning in advance. Qt Test also fails the test when an announced message
        // does not come, so this checks that the refusal is reported, along with the id of the
        // message.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(u"^Not writing the XHTML-IM body of message "
                                                "\"m-1\": it is not well-formed XML"_s));
    }
    const auto xml = written(message);
    // Whatever the markup, the output is one well-formed message with the plain body.
    const auto dom = streamDom(xml);
    // Holds for both kinds of rows: the plain body is still there, and no message element is found
    // below the outer one.
    QCOMPARE(dom.tagName(), u"message"_s);
    QCOMPARE(dom.firstChildElement(u"body"_s).text(), u"plain"_s);
    QCOMPARE(dom.elementsByTagName(u"message"_s).size(), 0);

    const auto html = dom.firstChildElement(u"html"_s);
    if (!wellFormed) {
        // A refused markup leaves out the whole html element. An empty one would tell a client
        // that there is formatted text to show.
        QVERIFY2(html.isNull(), qPrintable(xml));
        return;
    }
    const QString prefix = u"<html xmlns=\"http://jabber.org/protocol/xhtml-im\"><body "
                           "xmlns=\"http://www.w3.org/1999/xhtml\">"_s;
    // Looks for the markup directly between the two opening and closing tags, so additional text
    // before or after it would be noticed.
    QVERIFY2(xml.contains(prefix + expected + u"</body></html>"_s), qPrintable(xml));

    // What was written reads back as the same markup.
    KorviMessage again;
    again.parse(dom);
    QCOMPARE(again.xhtml(), expected);
}

void tst_Message::xhtmlParsedNodeByNode_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("xhtml");

    // Only the outermost body is the container. One further inside is content and stays, with its
    // tags.
    QTest::newRow("nested bodies are kept")
        << u"<body xmlns='http://www.w3.org/1999/xhtml'><p>a</p><div><body>b</body></div></body>"_s
        << u"<p>a</p><div><body>b</body></div>"_s;
    // The declaration repeats the namespace that is already in force. Dropping it gives the same
    // string for both spellings.
    QTest::newRow("redundant declarations are dropped")
        << u"<body xmlns='http://www.w3.org/1999/xhtml'><p "
           "xmlns='http://www.w3.org/1999/xhtml'>a</p></body>"_s
        << u"<p>a</p>"_s;
    // The declaration stands on the element where the prefix is first used and is not repeated on
    // the child, which is inside its range.
    QTest::newRow("foreign element keeps its namespace")
        << u"<body xmlns='http://www.w3.org/1999/xhtml'><m:math "
           "xmlns:m='http://www.w3.org/1998/Math/MathML'><m:mi>x</m:mi></m:math></body>"_s
        << u"<m:math xmlns:m=\"http://www.w3.org/1998/Math/MathML\"><m:mi>x</m:mi></m:math>"_s;
    QTest::newRow("language attribute")
        << u"<body xmlns='http://www.w3.org/1999/xhtml'><p xml:lang='de'>Hallo</p></body>"_s
        << u"<p xml:lang=\"de\">Hallo</p>"_s;
    // Only the blanks at both ends are removed. The escaped sign within the text stays escaped,
    // because the result is markup and not plain text.
    QTest::newRow("surrounding blanks are trimmed")
        << u"<body xmlns='http://www.w3.org/1999/xhtml'>\n  <p>a &lt; b</p>\n</body>"_s
        << u"<p>a &lt; b</p>"_s;
    // The characters in the section are text. As the result has no such section, they have to be
    // escaped to remain text.
    QTest::newRow("cdata") << u"<body xmlns='http://www.w3.org/1999/xhtml'><![CDATA[<b>]]></body>"_s
                           << u"&lt;b&gt;"_s;
}

void tst_Message::xhtmlParsedNodeByNode()
{
    QFETCH(QString, html);
    QFETCH(QString, xhtml);

    const auto message = parsed(
        messageXml(u"<html xmlns='http://jabber.org/protocol/xhtml-im'>"_s + html + u"</html>"_s));
    // Compared twice, directly and after writing and reading. The markup has reached its final
    // form with the first parse and must not change any more.
    QCOMPARE(message.xhtml(), xhtml);
    // It is written back and reads as the same markup.
    QCOMPARE(parsed(written(message)).xhtml(), xhtml);
}

// A DOM built in code may hold names that are not XML names: those elements are left out of the
// markup with their content.
void tst_Message::xhtmlOfDomBuiltInCode()
{
    QDomDocument built;
    auto message = built.createElementNS(u"jabber:client"_s, u"message"_s);
    built.appendChild(message);
    auto html = built.createElementNS(u"http://jabber.org/protocol/xhtml-im"_s, u"html"_s);
    message.appendChild(html);
    auto body = built.createElementNS(u"http://www.w3.org/1999/xhtml"_s, u"body"_s);
    html.appendChild(body);
    auto paragraph = built.createElementNS(u"http://www.w3.org/1999/xhtml"_s, u"p"_s);
    // QDom accepts such a name when the DOM is built in code, although it holds a blank and no
    // parser would produce it. Just the attribute is left out; the paragraph and its text remain.
    paragraph.setAttribute(u"a b"_s, u"1"_s);
    paragraph.appendChild(built.createTextNode(u"kept"_s));
    body.appendChild(paragraph);
    // Written as it stands, this name would close the body early. The element is dropped together
    // with the "i" inside it, and the "br" after it shows that its siblings are still handled.
    auto notAName = built.createElementNS(u"http://www.w3.org/1999/xhtml"_s, u"x></body>"_s);
    notAName.appendChild(built.createElementNS(u"http://www.w3.org/1999/xhtml"_s, u"i"_s));
    body.appendChild(notAName);
    body.appendChild(built.createElementNS(u"http://www.w3.org/1999/xhtml"_s, u"br"_s));

    KorviMessage parsedMessage;
    parsedMessage.parse(message);
    QCOMPARE(parsedMessage.xhtml(), u"<p>kept</p><br/>"_s);
}

void tst_Message::receiptRequestGivesId()
{
    KorviMessage message;
    // A receipt names the message it confirms, so a request without an id could not be answered.
    // The call therefore fills an empty id.
    message.setReceiptRequested(true);
    QVERIFY(message.isReceiptRequested());
    QVERIFY(message.id().startsWith(u"kv"));

    KorviMessage withId;
    withId.setId(u"mine"_s);
    withId.setReceiptRequested(true);
    // An id that was set earlier is left alone. Switching the request off, as below, creates no id
    // either.
    QCOMPARE(withId.id(), u"mine"_s);

    KorviMessage notRequested;
    notRequested.setReceiptRequested(false);
    QVERIFY(notRequested.id().isEmpty());
}

namespace {

// Used by the parent when it starts the program again and by main() when it looks at its
// arguments. Both have to use the same text, or the child would run the tests instead.
constexpr auto PrintReceiptIds = "--print-receipt-ids";

// The ids that requesting receipts gives fresh messages, as a run of the program prints them.
QStringList receiptIdsOfAnotherRun()
{
    // Starts this same test program, because two runs cannot be imitated inside one process: state
    // such as a counter or a seed would be shared. The option makes the child print three ids and
    // end.
    QProcess run;
    run.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(PrintReceiptIds)});
    // Covers a failed start, a run of more than 30 seconds and a bad exit code. The empty list
    // then fails the comparison with 3 in the caller.
    if (!run.waitForFinished(30'000) || run.exitCode() != 0) {
        return {};
    }
    return QString::fromLatin1(run.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

void tst_Message::receiptIdsDifferAcrossRuns()
{
    // Two runs of a program: a receipt, correction or reaction from one must never match a
    // message of the other, in an archive that holds both.
    const auto first = receiptIdsOfAnotherRun();
    const auto second = receiptIdsOfAnotherRun();
    QCOMPARE(first.size(), 3);
    QCOMPARE(second.size(), 3);
    // The prefix and 32 hexadecimal digits. This is not the form with a decimal number that IQs
    // have, so a sequential id would be noticed here even if the runs happened to differ.
    static const QRegularExpression form(u"^kv[0-9a-f]{32}$"_s);
    for (const auto &id : first + second) {
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
    }
    // Six different entries from two lists of three mean that ids repeat neither within a run nor
    // between the runs.
    QSet<QString> all(first.cbegin(), first.cend());
    all.unite(QSet<QString>(second.cbegin(), second.cend()));
    QCOMPARE(all.size(), 6);
    // IQ requests keep the cheap sequential ids: they need only be unique while pending.
    QVERIFY(QRegularExpression(u"^kv-?[0-9]+$"_s).match(KorviIq().id()).hasMatch());
}

void tst_Message::stanzaIdAccessors()
{
    KorviMessage message;
    QVERIFY(message.stanzaId().isEmpty());
    message.setStanzaIds({{u"a"_s, u"x"_s}, {u"b"_s, u"y"_s}});
    // With two entries in the list, setting a single id replaces them all, and the old sources go
    // with them. With exactly one entry, as in the later step from "c" to "d", its source "z" is
    // kept.
    message.setStanzaId(u"c"_s);
    QCOMPARE(message.stanzaIds(), (QList {KorviStanzaId {u"c"_s, {}}}));
    message.setStanzaIdBy(u"z"_s);
    QCOMPARE(message.stanzaIds(), (QList {KorviStanzaId {u"c"_s, u"z"_s}}));
    message.setStanzaId(u"d"_s);
    QCOMPARE(message.stanzaIds(), (QList {KorviStanzaId {u"d"_s, u"z"_s}}));
    message.setStanzaIds({});
    // On an empty list the setter creates an entry that has a source but no id.
    message.setStanzaIdBy(u"w"_s);
    QCOMPARE(message.stanzaIds(), (QList {KorviStanzaId {{}, u"w"_s}}));
}

void tst_Message::encryptionMethod_data()
{
    QTest::addColumn<QString>("ns");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Korvi::EncryptionMethod>("method");
    QTest::addColumn<QString>("displayName");

    // An empty namespace means that there is no encryption, and it has no name to show. A
    // namespace that is not in the list gives UnknownEncryption instead.
    QTest::newRow("none") << QString() << QString() << Korvi::NoEncryption << QString();
    QTest::newRow("otr") << u"urn:xmpp:otr:0"_s << QString() << Korvi::Otr << u"OTR"_s;
    QTest::newRow("legacy openpgp")
        << u"jabber:x:encrypted"_s << QString() << Korvi::LegacyOpenPgp << u"Legacy OpenPGP"_s;
    QTest::newRow("ox") << u"urn:xmpp:openpgp:0"_s << QString() << Korvi::OpenPgpForXmpp
                        << u"OpenPGP for XMPP (OX)"_s;
    QTest::newRow("legacy omemo") << u"eu.siacs.conversations.axolotl"_s << QString()
                                  << Korvi::LegacyOmemo << u"OMEMO"_s;
    QTest::newRow("omemo 1") << u"urn:xmpp:omemo:1"_s << QString() << Korvi::Omemo1 << u"OMEMO 1"_s;
    QTest::newRow("omemo 2") << u"urn:xmpp:omemo:2"_s << QString() << Korvi::Omemo2 << u"OMEMO 2"_s;
    // There is no built-in name for an unknown namespace, so the text stays empty unless the
    // sender gave one, as in the next row.
    QTest::newRow("unknown") << u"urn:example:crypt"_s << QString() << Korvi::UnknownEncryption
                             << QString();
    QTest::newRow("unknown with name")
        << u"urn:example:crypt"_s << u"Crypt"_s << Korvi::UnknownEncryption << u"Crypt"_s;
    QTest::newRow("own name wins")
        << u"urn:xmpp:omemo:2"_s << u"Mine"_s << Korvi::Omemo2 << u"Mine"_s;
}

void tst_Message::encryptionMethod()
{
    QFETCH(QString, ns);
    QFETCH(QString, name);
    QFETCH(Korvi::EncryptionMethod, method);
    QFETCH(QString, displayName);

    KorviMessage message;
    message.setEncryptionMethodNs(ns);
    message.setEncryptionName(name);
    QCOMPARE(message.encryptionMethod(), method);
    QCOMPARE(message.encryptionName(), displayName);

    // Checks the way back from the method to its namespace. The unknown method is left out because
    // no namespace belongs to it; otherAccessors() shows what setting it does.
    if (method != Korvi::UnknownEncryption) {
        KorviMessage set;
        set.setEncryptionMethod(method);
        QCOMPARE(set.encryptionMethodNs(), ns);
    }
}

void tst_Message::otherAccessors()
{
    KorviMessage message(u"channel@mix.example.org/123-abc"_s);
    // The sender has a resource, but without MIX data it is not taken as a participant id. Setting
    // a nick is enough to make the message a MIX one.
    QVERIFY(message.mixParticipantId().isEmpty());
    message.setMixUserNick(u"A"_s);
    QCOMPARE(message.mixParticipantId(), u"123-abc"_s);

    // Sets a known method first, so that the result can be seen to come from the second call: no
    // namespace belongs to the unknown method, and setting it clears the encryption.
    message.setEncryptionMethod(Korvi::Omemo2);
    message.setEncryptionMethod(Korvi::UnknownEncryption);
    QCOMPARE(message.encryptionMethod(), Korvi::NoEncryption);

    // A null hint does not turn the message into a spoiler, whereas a hint with text does, without
    // a call of setIsSpoiler().
    message.setSpoilerHint(QString());
    QVERIFY(!message.isSpoiler());
    message.setSpoilerHint(u"hint"_s);
    QVERIFY(message.isSpoiler());

    QVERIFY(message.outOfBandUrl().isEmpty());
    KorviOutOfBandUrl first;
    first.setUrl(u"u1"_s);
    first.setDescription(u"d"_s);
    // Two entries with a description, to show that the setter for one link replaces the whole list
    // by a single new entry without a description.
    message.setOutOfBandUrls({first, first});
    QCOMPARE(message.outOfBandUrl(), u"u1"_s);
    message.setOutOfBandUrl(u"u2"_s);
    QCOMPARE(message.outOfBandUrls().size(), 1);
    QCOMPARE(message.outOfBandUrl(), u"u2"_s);
    QVERIFY(!message.outOfBandUrls().constFirst().description());

    QVERIFY(message.mucStatusCodes().isEmpty());
    // There is no room data in the message yet. The setter creates the object that mucUserQuery()
    // returns and stores the codes in it.
    message.setMucStatusCodes({110, 170});
    QVERIFY(message.mucUserQuery());
    QCOMPARE(message.mucStatusCodes(), (QList<uint32_t> {110, 170}));

    QVERIFY(message.mucInvitationJid().isEmpty());
    // The first of the three setters creates the invitation, even though it has no room address
    // yet. The others fill in the same object, and the reason is still there at the end.
    message.setMucInvitationReason(u"r"_s);
    QVERIFY(message.mucDirectInvitation());
    message.setMucInvitationJid(u"room@muc.example.org"_s);
    message.setMucInvitationPassword(u"pw"_s);
    QCOMPARE(message.mucDirectInvitation()->jid, u"room@muc.example.org"_s);
    QCOMPARE(message.mucDirectInvitation()->password, u"pw"_s);
    QCOMPARE(message.mucInvitationReason(), u"r"_s);

    message.addHint(KorviMessage::NoCopy);
    message.addHint(KorviMessage::Store);
    message.removeHint(KorviMessage::NoCopy);
    QVERIFY(message.hasHint(KorviMessage::Store));
    QVERIFY(!message.hasHint(KorviMessage::NoCopy));
    message.removeAllHints();
    QVERIFY(!message.hasHint(KorviMessage::Store));

    // The flag records how the message reached the client. It is not content, so it must not
    // appear in the XML.
    message.setCarbonForwarded(true);
    QVERIFY(message.isCarbonForwarded());
    QVERIFY(!written(message).contains(u"carbon"));

    // The non-const list is the message's own.
    message.bitsOfBinaryData().append(KorviBitsOfBinaryData::fromByteArray("x"));
    QCOMPARE(std::as_const(message).bitsOfBinaryData().size(), 1);
}

void tst_Message::valuesOutsideEnumerations()
{
    // The setter for the encryption method throws at once, as it has to look up a namespace.
    // State, marker and type are stored without a check and throw only when the message is
    // written.
    KorviMessage message;
    QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                             message.setEncryptionMethod(Korvi::EncryptionMethod(8)));

    message.setState(KorviMessage::State(6));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(message));
    // Back to a valid state before the next bad value, and the marker likewise below. Otherwise
    // the exception would still come from the earlier field and the new one would go untested.
    message.setState(KorviMessage::Paused);
    message.setMarker(KorviMessage::Marker(4));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(message));
    message.setMarker(KorviMessage::NoMarker);
    message.setType(KorviMessage::Type(5));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, written(message));
}

namespace {
// Stands for a type of an application that Korvi knows nothing about.
struct Poll
{
    QString question;
};
} // namespace

void tst_Message::registeredPayload()
{
    // The registry is shared by the whole process. It gets the scope, the name and the namespace
    // that select an element, then one function to read it and one to write it. Messages parsed
    // from here on hold a Poll instead of a generic element.
    Korvi::Xml::Registry::registerType<Poll>(
        Korvi::Xml::Scope::Message, u"poll", u"urn:example:poll",
        [](const QDomElement &element) -> std::optional<Poll> {
            return Poll {element.attribute(u"q"_s)};
        },
        [](const Poll &poll, QXmlStreamWriter &writer) {
            writer.writeStartElement(u"poll"_s);
            writer.writeDefaultNamespace(u"urn:example:poll"_s);
            writer.writeAttribute(u"q"_s, poll.question);
            writer.writeEndElement();
        });

    // A registered payload belongs to neither part, so it has to be read as a Poll and written
    // again in each of the three modes.
    for (const auto mode : {Korvi::AllParts, Korvi::PublicPart, Korvi::SensitivePart}) {
        const auto message
            = parsed(messageXml(u"<poll xmlns='urn:example:poll' q='Tea?'/>"_s), mode);
        QCOMPARE(message.extensions().size(), size_t(1));
        // The pointer form gives null when the entry has another type, such as the generic element
        // that an unregistered payload would leave.
        const auto *poll = std::any_cast<Poll>(&message.extensions().items().front());
        QVERIFY(poll);
        QCOMPARE(poll->question, u"Tea?"_s);
        QVERIFY(written(message, mode).contains(u"<poll xmlns=\"urn:example:poll\" q=\"Tea?\"/>"));
    }
    // Takes the type out of the shared registry again, so that the tests after this one parse
    // messages as before.
    Korvi::Xml::Registry::unregisterType<Poll>();
}

void tst_Message::copyOnWrite()
{
    auto original = parsed(messageXml(u"<body>a</body><x xmlns='urn:a'/>"_s));
    auto copy = original;
    copy.setBody(u"b"_s);
    // Changes the list through the reference that the getter returns, not through a setter. Such
    // access has to separate the copy as well, or the original would lose its entry.
    copy.extensions().clear();
    copy.setId(u"other"_s);
    copy.setFallbackMarkers({KorviFallback()});
    QCOMPARE(original.body(), u"a"_s);
    QCOMPARE(original.extensions().size(), size_t(1));
    QCOMPARE(original.id(), u"m-1"_s);
    QVERIFY(!original.isFallback());
}

void tst_Message::hostileInput_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<Check>("check");

    QString many;
    // The ids run from 0 to 19999. With all of them stored, the accessor for a single id gives the
    // last one, "19999".
    for (int i = 0; i < 20000; ++i) {
        many += u"<stanza-id xmlns='urn:xmpp:sid:0' id='%1'/>"_s.arg(i);
    }
    QTest::newRow("many payloads") << messageXml(many) << Check([](const KorviMessage &m, SceMode) {
        return m.stanzaIds().size() == 20000 && m.stanzaId() == u"19999";
    });

    // Nested 250 levels deep and used twice: as formatted text, which goes through the handling of
    // markup, and inside an unknown element, which is kept as it is.
    QString deep;
    for (int i = 0; i < 250; ++i) {
        deep += u"<span>"_s;
    }
    deep += u"x"_s;
    for (int i = 0; i < 250; ++i) {
        deep += u"</span>"_s;
    }
    QTest::newRow("deep xhtml") << messageXml(
        u"<html xmlns='http://jabber.org/protocol/xhtml-im'><body "
        "xmlns='http://www.w3.org/1999/xhtml'>"_s
        + deep
        + u"</body></html>"_s) << Check([](const KorviMessage &m, SceMode) {
        // Each level has 6 characters for the opening and 7 for the closing tag, so the whole
        // markup has 3251. The limit of 3000 rules out that it was cut off, and writing and
        // reading must not change it.
        return m.xhtml().size() > 3000 && parsed(written(m)).xhtml() == m.xhtml();
    });
    QTest::newRow("deep unknown payload")
        << messageXml(u"<deep xmlns='urn:example'>"_s + deep + u"</deep>"_s)
        << Check([](const KorviMessage &m, SceMode) {
               return m.extensions().size() == 1 && written(m).count(u"<span") == 250;
           });
    // The numbers go up to the largest value of an unsigned 32-bit integer, for a text of three
    // characters. One range is empty, one ends far behind the text and one is reversed; none may
    // count, so the whole body is left.
    QTest::newRow("huge fallback ranges")
        << messageXml(u"<body>abc</body><fallback xmlns='urn:xmpp:fallback:0' for='r'><body "
                      "start='4294967295' end='4294967295'/><body start='0' "
                      "end='4294967295'/><body start='4294967294' end='1'/></fallback>"_s)
        << Check([](const KorviMessage &m, SceMode) {
               return m.readFallbackText(KorviFallback::Body, u"r").isEmpty()
                   && m.readFallbackRemovedText(KorviFallback::Body, {u"r"_s}) == u"abc";
           });
    // Many malformed values in one message. A bad value costs only its own field: the type becomes
    // Normal, the stamp stays invalid and no status code is stored, but the message is parsed to
    // its end.
    QTest::newRow("garbage everywhere")
        << u"<message type='' id='x'><delay xmlns='urn:xmpp:delay' stamp='yesterday'/>"
           "<x xmlns='jabber:x:delay' stamp='2002091XT23:41:07'/>"
           "<x xmlns='http://jabber.org/protocol/muc#user'><status code='-5'/><status "
           "code='abc'/></x><data xmlns='urn:xmpp:bob' max-age='x'>%%%</data>"
           "<reactions xmlns='urn:xmpp:reactions:0'/><x xmlns='jabber:x:data' type='nonsense'/>"
           "<file-sharing xmlns='urn:xmpp:sfs:0'><file><size>-1</size></file></file-sharing>"
           "<sources xmlns='urn:xmpp:sfs:0'/><encrypted xmlns='urn:xmpp:omemo:2'><header "
           "sid='x'/></encrypted></message>"_s
        << Check([](const KorviMessage &m, SceMode) {
               return m.type() == KorviMessage::Normal && !m.stamp().isValid()
                   && m.mucStatusCodes().isEmpty() && !written(m).isEmpty();
           });
}

void tst_Message::hostileInput()
{
    QFETCH(QString, xml);
    QFETCH(Check, check);

    for (const auto mode : {Korvi::AllParts, Korvi::PublicPart, Korvi::SensitivePart}) {
        const auto message = parsed(xml, mode);
        if (mode == Korvi::AllParts) {
            // The checks are made for a full reading. In the other modes part of the payload stays
            // generic and the typed fields would be empty, so there only the well-formed output is
            // tested.
            QVERIFY(check(message, mode));
        }
        // Whatever was read writes as one well-formed element.
        QCOMPARE(streamDom(written(message, mode)).tagName(), u"message"_s);
    }
}

void tst_Message::fallbackFromDom_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("isFallback");
    QTest::addColumn<QString>("forNamespace");
    QTest::addColumn<QList<KorviFallback::Reference>>("references");

    using R = KorviFallback::Range;
    QTest::newRow("whole body")
        << u"<fallback xmlns='urn:xmpp:fallback:0' for='urn:a'><body/></fallback>"_s << true
        << u"urn:a"_s << QList<KorviFallback::Reference> {{KorviFallback::Body, {}}};
    // A reversed range is stored as it was received. Reading the marker does not judge ranges;
    // that happens when they are applied to a text, see fallbackText_data().
    QTest::newRow("ranges") << u"<fallback xmlns='urn:xmpp:fallback:0'><body start='0' end='4'/>"
                               "<subject start='2' end='1'/></fallback>"_s
                            << true << QString()
                            << QList<KorviFallback::Reference> {{KorviFallback::Body, R {0, 4}},
                                                                {KorviFallback::Subject, R {2, 1}}};
    // An incomplete range counts as none, and a reference without a range means the whole body.
    // The same holds for the next two rows, where one of the numbers cannot be read. The marker
    // itself remains valid in all three.
    QTest::newRow("start without end")
        << u"<fallback xmlns='urn:xmpp:fallback:0'><body start='3'/></fallback>"_s << true
        << QString() << QList<KorviFallback::Reference> {{KorviFallback::Body, {}}};
    QTest::newRow("start not a number")
        << u"<fallback xmlns='urn:xmpp:fallback:0'><body start='x' end='3'/></fallback>"_s << true
        << QString() << QList<KorviFallback::Reference> {{KorviFallback::Body, {}}};
    QTest::newRow("negative end")
        << u"<fallback xmlns='urn:xmpp:fallback:0'><body start='0' end='-3'/></fallback>"_s << true
        << QString() << QList<KorviFallback::Reference> {{KorviFallback::Body, {}}};
    // Two elements are skipped: the thread, which is not something a marker can refer to, and the
    // body from another namespace. The order of the two others is kept.
    QTest::newRow("other children are skipped")
        << u"<fallback xmlns='urn:xmpp:fallback:0'><subject/><thread/><body xmlns='urn:x'/>"
           "<body start='1' end='2'/></fallback>"_s
        << true << QString()
        << QList<KorviFallback::Reference> {{KorviFallback::Subject, {}},
                                            {KorviFallback::Body, R {1, 2}}};
    // No marker results at all, which is different from one without references. The last row has
    // the right namespace but the wrong name.
    QTest::newRow("other namespace")
        << u"<fallback xmlns='urn:xmpp:fallback:1'><body/></fallback>"_s << false << QString()
        << QList<KorviFallback::Reference>();
    QTest::newRow("other element") << u"<body xmlns='urn:xmpp:fallback:0'/>"_s << false << QString()
                                   << QList<KorviFallback::Reference>();
}

void tst_Message::fallbackFromDom()
{
    QFETCH(QString, xml);
    QFETCH(bool, isFallback);
    QFETCH(QString, forNamespace);
    QFETCH(QList<KorviFallback::Reference>, references);

    const auto fallback = KorviFallback::fromDom(streamDom(xml));
    QCOMPARE(fallback.has_value(), isFallback);
    // The two columns behind the flag have no meaning for rows without a marker, so they are
    // compared only when there is one.
    if (fallback) {
        QCOMPARE(fallback->forNamespace(), forNamespace);
        QCOMPARE(fallback->references(), references);
    }
}

void tst_Message::fallbackToXml()
{
    // An empty namespace writes no "for" attribute, and a reference without a range writes an
    // element without attributes. A range from 0 to 0 is written in full, as the second case
    // shows.
    QCOMPARE(Korvi::Private::serializeXml(KorviFallback({}, {{KorviFallback::Body, {}}})),
             QByteArray("<fallback xmlns=\"urn:xmpp:fallback:0\"><body/></fallback>"));
    QCOMPARE(Korvi::Private::serializeXml(
                 KorviFallback(u"urn:xmpp:reply:0"_s,
                               {{KorviFallback::Subject, KorviFallback::Range {1, 4}},
                                {KorviFallback::Body, KorviFallback::Range {0, 0}}})),
             QByteArray("<fallback xmlns=\"urn:xmpp:fallback:0\" for=\"urn:xmpp:reply:0\">"
                        "<subject start=\"1\" end=\"4\"/><body start=\"0\" end=\"0\"/>"
                        "</fallback>"));

    KorviFallback fallback;
    // Changing the copy through both setters must leave the first object empty.
    auto copy = fallback;
    copy.setForNamespace(u"urn:a"_s);
    copy.setReferences({{KorviFallback::Body, {}}});
    QVERIFY(fallback.forNamespace().isEmpty());
    QVERIFY(fallback.references().isEmpty());
}

void tst_Message::fallbackText_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QList<KorviFallback>>("markers");
    QTest::addColumn<KorviFallback::Element>("element");
    QTest::addColumn<QString>("fallbackText");
    QTest::addColumn<QString>("removedText");

    using R = KorviFallback::Range;
    const auto reply = u"urn:xmpp:reply:0"_s;
    const auto body = KorviFallback::Body;
    // Builds a marker from bare ranges that all refer to the same element, by default the body.
    // References without a range cannot be made this way, so the row for the whole body builds its
    // marker directly.
    const auto fallback = [](const QString &ns, std::initializer_list<KorviFallback::Range> ranges,
                             KorviFallback::Element element = KorviFallback::Body) {
        QList<KorviFallback::Reference> references;
        for (const auto &range : ranges) {
            references.append({element, range});
        }
        return KorviFallback(ns, references);
    };

    // The ranges are sorted by position before they are used: 0 to 5 gives "hello" and 6 to 11
    // gives "world", and only the blank between them is left. The end is not part of a range.
    QTest::newRow("ranges in any order")
        << u"hello world"_s << QList {fallback(reply, {R {6, 11}, R {0, 5}})} << body
        << u"helloworld"_s << u" "_s;
    QTest::newRow("leading quote") << u"hello world"_s << QList {fallback(reply, {R {0, 6}})}
                                   << body << u"hello "_s << u"world"_s;
    // Overlapping ranges are each read in full, so "cde" shows up twice: once within the first ten
    // letters and once from the range 2 to 5. On removal these letters can go only once, and "kl"
    // remains.
    QTest::newRow("nested ranges")
        << u"abcdefghijkl"_s << QList {fallback(reply, {R {0, 10}, R {2, 5}})} << body
        << u"abcdefghijcde"_s << u"kl"_s;
    // The text has three characters and the range ends at 4. It is ignored as a whole and not cut
    // to the length of the text, so nothing is removed either.
    QTest::newRow("range beyond the text")
        << u"abc"_s << QList {fallback(reply, {R {1, 4}})} << body << QString() << u"abc"_s;
    QTest::newRow("empty and reversed ranges")
        << u"abcdefgh"_s << QList {fallback(reply, {R {2, 2}, R {5, 3}})} << body << QString()
        << u"abcdefgh"_s;
    // A reference to the whole body makes the range beside it irrelevant. All of the text is
    // fallback and nothing is left after removal.
    QTest::newRow("whole body") << u"quote\nreply"_s
                                << QList {KorviFallback(reply,
                                                        {{KorviFallback::Body, R {0, 5}},
                                                         {KorviFallback::Body, {}}})}
                                << body << u"quote\nreply"_s << QString();
    QTest::newRow("other namespace") << u"abc"_s << QList {fallback(u"urn:other"_s, {R {0, 1}})}
                                     << body << QString() << u"abc"_s;
    // The ranges of all markers for the namespace are brought together and sorted, so "ab" from
    // the second marker comes before "ef" from the first.
    QTest::newRow("several markers of the namespace")
        << u"abcdef"_s << QList {fallback(reply, {R {4, 6}}), fallback(reply, {R {0, 2}})} << body
        << u"abef"_s << u"cd"_s;
    QTest::newRow("subject references do not touch the body")
        << u"abc"_s << QList {fallback(reply, {R {0, 1}}, KorviFallback::Subject)} << body
        << QString() << u"abc"_s;
    // Applied to the subject "Re: x", which fallbackText() sets for each row. The body is there as
    // well but plays no part.
    QTest::newRow("subject") << u"abc"_s
                             << QList {fallback(reply, {R {0, 3}}, KorviFallback::Subject)}
                             << KorviFallback::Subject << u"Re:"_s << u" x"_s;
    // The emoji takes two UTF-16 code units and the blank one, which makes 3. Counting characters
    // instead would cut one position too late.
    QTest::newRow("utf-16 code units") << u"\U0001F600 hi"_s << QList {fallback(reply, {R {0, 3}})}
                                       << body << u"\U0001F600 "_s << u"hi"_s;
}

void tst_Message::fallbackText()
{
    QFETCH(QString, body);
    QFETCH(QList<KorviFallback>, markers);
    QFETCH(KorviFallback::Element, element);
    QFETCH(QString, fallbackText);
    QFETCH(QString, removedText);

    KorviMessage message;
    message.setBody(body);
    message.setSubject(u"Re: x"_s);
    message.setFallbackMarkers(markers);
    QCOMPARE(message.readFallbackText(element, u"urn:xmpp:reply:0"), fallbackText);
    // One namespace without any marker stands in the list beside the real one. It must not disturb
    // the result.
    QCOMPARE(message.readFallbackRemovedText(element, {u"urn:x"_s, u"urn:xmpp:reply:0"_s}),
             removedText);
}

void tst_Message::setIsFallback()
{
    KorviMessage message;
    QVERIFY(!message.isFallback());
    message.setFallbackMarkers(
        {KorviFallback(u"urn:a"_s, {{KorviFallback::Body, {}}}), KorviFallback(u"urn:b"_s, {})});
    QVERIFY(message.isFallback());
    // Switching on does not just keep what is there: both markers are replaced by a single one
    // without namespace and references. Code that set its own markers must not call this
    // afterwards.
    message.setIsFallback(true);
    QCOMPARE(message.fallbackMarkers().size(), 1);
    QVERIFY(message.fallbackMarkers().constFirst().forNamespace().isEmpty());
    QVERIFY(message.fallbackMarkers().constFirst().references().isEmpty());
    message.setIsFallback(false);
    QVERIFY(message.fallbackMarkers().isEmpty());
}

void tst_Message::replyQuote_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("quoteLength");
    QTest::addColumn<QString>("quote");

    // The lines have 4, 2 and 4 characters including their line breaks, which gives the length 10.
    // From each the prefix is removed, and a line with nothing but the sign becomes an empty line.
    QTest::newRow("quote lines") << u"> a\n>\n> b\nmy answer"_s << 10 << u"a\n\nb\n"_s;
    // The marker covers two lines with 4 and 5 characters. The second one has no prefix and is
    // taken over as it is, because the marker decides what belongs to the quote, not the prefix.
    QTest::newRow("line without prefix") << u"> a\ntext\nanswer"_s << 9 << u"a\ntext\n"_s;
    // Only one level is removed, so a quote within the quote is still marked as one.
    QTest::newRow("double quote") << u"> > a\nx"_s << 6 << u"> a\n"_s;
    // The prefix is the sign followed by a blank. Without the blank the line stays unchanged,
    // apart from the case of a lone sign in the first row.
    QTest::newRow("prefix without blank") << u">a\nx"_s << 3 << u">a\n"_s;
    QTest::newRow("no quote") << u"answer"_s << 0 << QString();
}

void tst_Message::replyQuote()
{
    QFETCH(QString, body);
    QFETCH(int, quoteLength);
    QFETCH(QString, quote);

    KorviMessage message;
    message.setBody(body);
    // The last row has no marker. Nothing is then taken as a quote and the result is empty,
    // whatever the body looks like.
    if (quoteLength > 0) {
        message.setFallbackMarkers({KorviFallback(
            u"urn:xmpp:reply:0"_s,
            {{KorviFallback::Body, KorviFallback::Range {0, uint32_t(quoteLength)}}})});
    }
    QCOMPARE(message.readReplyQuoteFromBody(), quote);
}

void tst_Message::slashMe_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("isCommand");
    QTest::addColumn<QString>("text");

    QTest::newRow("command") << u"/me waves"_s << true << u"waves"_s;
    // The blank belongs to the command, so "/me" followed by it is a command with an empty text,
    // while "/me" alone further down is none.
    QTest::newRow("command without text") << u"/me "_s << true << u""_s;
    QTest::newRow("upper case") << u"/ME waves"_s << false << QString();
    QTest::newRow("no blank") << u"/mewaves"_s << false << QString();
    QTest::newRow("only /me") << u"/me"_s << false << QString();
    QTest::newRow("leading blank") << u" /me waves"_s << false << QString();
}

void tst_Message::slashMe()
{
    QFETCH(QString, body);
    QFETCH(bool, isCommand);
    QFETCH(QString, text);

    QCOMPARE(KorviMessage::isSlashMeCommand(body), isCommand);
    QCOMPARE(KorviMessage::slashMeCommandText(body), text);
    // An extra comparison, because QString treats null and empty as equal. Null means that the
    // body is no command, and empty means a command without text.
    QCOMPARE(KorviMessage::slashMeCommandText(body).isNull(), text.isNull());

    KorviMessage message;
    message.setBody(body);
    // The methods of the object have to agree with the static ones used above.
    QCOMPARE(message.isSlashMeCommand(), isCommand);
    QCOMPARE(message.slashMeCommandText(), text);
}

// Written by hand in place of the usual macro, since the program has a second use:
// receiptIdsDifferAcrossRuns() starts it again with an option and reads the ids it prints.
int main(int argc, char *argv[])
{
    // Created before anything else. Both uses need it, and the test that starts the second run
    // asks it for the path of this program.
    QCoreApplication app(argc, argv);
    // Taken only when the option is the sole argument. Anything else goes on to Qt Test, whose own
    // options such as the name of a single test keep working.
    if (argc == 2 && qstrcmp(argv[1], PrintReceiptIds) == 0) {
        // A run of a program that asks for receipts of three new messages.
        for (int i = 0; i < 3; ++i) {
            KorviMessage message;
            message.setReceiptRequested(true);
            // One id for each line, and nothing else may be printed here: the parent splits the
            // output at line breaks and counts three entries.
            std::printf("%s\n", qPrintable(message.id()));
        }
        return 0;
    }
    tst_Message test;
    // Tells Qt Test where this source file is, which the usual macro would do as well. Its lookup
    // of test data files uses the path.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_message.moc"
