// SPDX-License-Identifier: LGPL-2.1-or-later
// Element classes write user text through the cleaning writer: a value with unpaired surrogates
// (as from a string cut mid-character) gives the same well-formed XML as the value without them.
#include "korvicallinviteelement.h"
#include "korvidataform.h"
#include "korvielement.h"
#include "korviextendedaddress.h"
#include "korvijinglecandidate.h"
#include "korvijingleiq.h"
#include "korvijinglepayloadtype.h"
#include "korvijinglereason.h"
#include "korvipubsubiq.h"
#include "korvipubsubitem.h"
#include "korviresultset.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Korvi::Private::serializeXml;

using Writer = std::function<QByteArray(const QString &value)>;
// Feeds one string through the setters of several element classes, serializes each object with
// serializeXml and compares the bytes for a clean string with those for the same string plus lone
// surrogates. Each data row carries a Writer, a function from string to serialized bytes, so one
// test body serves classes that share no interface. The Writer runs twice per row and keeps no
// state between the calls. A separate test builds a DOM tree by hand, copies it into a
// KorviElement and checks both the stored copy and the written output.
Q_DECLARE_METATYPE(Writer)

class tst_XmlCleanText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unpairedSurrogatesLeftOut_data();
    void unpairedSurrogatesLeftOut();
    void domBuiltInCode();
};

void tst_XmlCleanText::unpairedSurrogatesLeftOut_data()
{
    // The column type is fixed to Writer and a row takes its type from the streamed argument, so
    // each lambda is wrapped in Writer explicitly; a bare closure type would not match the column.
    QTest::addColumn<Writer>("write");

    QTest::newRow("attribute") << Writer([](const QString &value) {
        KorviExtendedAddress address;
        address.setType(u"to"_s);
        address.setJid(u"juliet@example.org"_s);
        address.setDescription(value);
        return serializeXml(address);
    });
    QTest::newRow("text child") << Writer([](const QString &value) {
        KorviResultSetReply reply;
        reply.setFirst(value);
        reply.setIndex(3);
        return serializeXml(reply);
    });
    QTest::newRow("nested element") << Writer([](const QString &value) {
        KorviCallInviteElement invite;
        invite.setType(KorviCallInviteElement::Invite);
        // Both members of the nested struct get the value, so cleaning just one of them would
        // still make the row fail.
        invite.setJingle(KorviCallInviteElement::Jingle {value, value});
        return serializeXml(invite);
    });
    QTest::newRow("IQ payload") << Writer([](const QString &value) {
        KorviElement contents;
        contents.setTagName(u"entry"_s);
        contents.setAttribute(u"xmlns"_s, u"urn:example:entry"_s);
        contents.setAttribute(u"title"_s, value);
        // The same string goes into an attribute and into the text of the payload, which sits
        // inside an item inside the IQ, so the cleaning has to reach the innermost level.
        contents.setValue(value);
        KorviPubSubItem item;
        item.setId(u"item-1"_s);
        item.setContents(contents);
        KorviPubSubIq iq;
        iq.setId(u"pubsub-1"_s);
        iq.setQueryType(KorviPubSubIq::PublishQuery);
        iq.setQueryNode(u"urn:example:node"_s);
        iq.setItems({item});
        return serializeXml(iq);
    });
    // The value lands in two classes here: the foundation of the candidate, and the name and
    // transport user of the content that holds it.
    QTest::newRow("Jingle content with candidate") << Writer([](const QString &value) {
        KorviJingleCandidate candidate;
        candidate.setFoundation(value);
        candidate.setId(u"c1"_s);
        candidate.setProtocol(u"udp"_s);
        KorviJingleIq::Content content;
        content.setCreator(u"initiator"_s);
        content.setName(value);
        content.setTransportCandidates({candidate});
        content.setTransportUser(value);
        return serializeXml(content);
    });
    QTest::newRow("Jingle reason text") << Writer([](const QString &value) {
        KorviJingleReason reason;
        reason.setType(KorviJingleReason::Busy);
        reason.setText(value);
        return serializeXml(reason);
    });
    QTest::newRow("Jingle payload type parameter") << Writer([](const QString &value) {
        KorviJinglePayloadType payloadType;
        payloadType.setId(111);
        payloadType.setName(value);
        payloadType.setParameters({{u"minptime"_s, value}});
        return serializeXml(payloadType);
    });
    QTest::newRow("data form field") << Writer([](const QString &value) {
        // The value is passed four times, three times as a plain argument and once in the option
        // pair, and the form title below takes it as well. The field key and the option's other
        // half stay plain ASCII.
        KorviDataForm::Field field(KorviDataForm::Field::ListSingle, u"choice"_s, value, false,
                                   value, value, {{value, u"option-1"_s}});
        KorviDataForm form;
        form.setType(KorviDataForm::Form);
        form.setTitle(value);
        form.setFields({field});
        return serializeXml(form);
    });
}

void tst_XmlCleanText::unpairedSurrogatesLeftOut()
{
    QFETCH(Writer, write);

    // A lone high surrogate inside the text and a lone low one at its end; the pair in between
    // (U+1F600) is kept.
    const QString clean = u"mark\U0001F600er"_s;
    // Assembled piece by piece because C++ does not allow a surrogate code point as an escape in a
    // string literal. The result has ten UTF-16 units: m a r k D83D DE00 D83D e r DE00. The second
    // D83D is followed by "e" and the last DE00 by nothing before it but "r", so neither forms a
    // pair; dropping both leaves the eight units of the clean string.
    QString dirty = u"mark\U0001F600"_s;
    dirty += QChar(0xD83D);
    dirty += u"er"_s;
    dirty += QChar(0xDE00);

    // The clean run is checked on its own first. Without it, a Writer that lost the value
    // altogether would give two equal outputs and pass the comparison below.
    const QByteArray cleanXml = write(clean);
    QVERIFY2(cleanXml.contains(clean.toUtf8()), cleanXml.constData());

    const QByteArray dirtyXml = write(dirty);
    QDomDocument document;
    const auto parsed = document.setContent(dirtyXml, true);
    QVERIFY2(parsed, dirtyXml.constData());
    // Equal bytes ask for more than a successful parse: a replacement character written in place
    // of a surrogate would still parse, but would differ here.
    QCOMPARE(dirtyXml, cleanXml);
}

// A DOM made in code can hold any character; copying it into a generic element and writing that
// out must still give well-formed XML, also for text in CDATA, comments and processing
// instructions.
void tst_XmlCleanText::domBuiltInCode()
{
    // DC00 is a low surrogate after "k", so it has no partner; without it the string reads
    // "marker", which is what the checks below expect.
    QString dirty = u"mark"_s;
    dirty += QChar(0xDC00);
    dirty += u"er"_s;

    QDomDocument built;
    QDomElement root = built.createElementNS(u"urn:example:root"_s, u"root"_s);
    built.appendChild(root);
    root.setAttribute(u"title"_s, dirty);
    // The order of the appended nodes matters, because the checks below reach them by position:
    // text, child element with the CDATA section, comment, processing instruction.
    root.appendChild(built.createTextNode(dirty));
    QDomElement child = built.createElement(u"child"_s);
    root.appendChild(child);
    child.appendChild(built.createCDATASection(dirty));
    root.appendChild(built.createComment(dirty));
    root.appendChild(built.createProcessingInstruction(u"target"_s, dirty));

    const KorviElement element(root);

    // The received form keeps the bytes of the copied tree.
    const QDomElement source = element.sourceDomElement();
    QVERIFY(!source.isNull());
    QCOMPARE(source.attribute(u"title"_s), u"marker"_s);
    QCOMPARE(source.firstChild().nodeValue(), u"marker"_s);
    QCOMPARE(source.firstChildElement().text(), u"marker"_s);
    // From the text node, one step leads to the child element and the second to the comment.
    QCOMPARE(source.firstChild().nextSibling().nextSibling().nodeValue(), u"marker"_s);

    // Writing is checked apart from the stored copy, since the output is a second path on which
    // the characters could go wrong.
    const QByteArray written = serializeXml(element);
    QDomDocument document;
    QVERIFY2(document.setContent(written, true), written.constData());
    QCOMPARE(document.documentElement().attribute(u"title"_s), u"marker"_s);
}

// Runs the slots with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_XmlCleanText)
#include "tst_xmlcleantext.moc"
