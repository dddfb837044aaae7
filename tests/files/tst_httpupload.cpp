// SPDX-License-Identifier: LGPL-2.1-or-later
// HTTP upload without a server: the slot request and slot IQs, the uploads that the upload
// manager refuses before asking for a slot, its properties across registration, and how the
// older upload request manager finds services.
#include "korviclient.h"
#include "korvidataform.h"
#include "korvidiscoveryiq.h"
#include "korvidiscoverymanager.h"
#include "korvihttpuploadiq.h"
#include "korvihttpuploadmanager.h"
#include "korvitestsupport.h"
#include "korvitesttask.h"
#include "korviuploadrequestmanager.h"
#include "korvixmlwriter_p.h"

#include <QBuffer>
#include <QDomDocument>
#include <QMimeDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Namespace processing is switched on by the second argument of setContent(). Without it
// namespaceURI() would be empty on these elements and the namespace checks in the tests could not
// work. XML that does not parse is a mistake in the test itself, so it stops the whole run instead
// of failing one row.
QDomElement dom(const QString &xml)
{
    QDomDocument document;
    if (!document.setContent(xml, true)) {
        qFatal("Test XML does not parse: %s", qPrintable(xml));
    }
    return document.documentElement();
}

// T needs a default constructor and a parse() that takes the root element. The object is filled
// from that element, so a test sees the state a received stanza would leave.
template<typename T> T parsed(const QString &xml)
{
    T iq;
    iq.parse(dom(xml));
    return iq;
}

// Writes the IQ out and reads the text back. The tests run the same checks on the first reading
// and on this one, so a field that the writer drops or changes shows up as a difference.
template<typename T> T reparsed(const T &iq)
{
    return parsed<T>(QString::fromUtf8(Korvi::Private::serializeXml(iq)));
}

// A device that only reads forward and cannot tell its size.
class SequentialDevice : public QBuffer
{
public:
    using QBuffer::QBuffer;
    // A QBuffer normally allows random access and knows its size. Answering true here takes the
    // upload manager down the path where the caller has to give the size.
    bool isSequential() const override { return true; }
};

// Folds the three states of a result into one string, so that QCOMPARE prints something readable.
// An empty optional gives "<not finished>", a KorviError gives its description, and a result of
// another kind gives "<no error>".
QString errorOf(const std::optional<KorviHttpUpload::Result> &result)
{
    if (!result) {
        return u"<not finished>"_s;
    }
    const auto *error = std::get_if<KorviError>(&*result);
    return error ? error->description : u"<no error>"_s;
}

// Builds the answer a service gives to a discovery query: two features, one identity and, if a
// limit is passed, a result form that carries it. The limit is a string so that rows can pass text
// that is not a number.
KorviDiscoveryIq uploadInfo(const QString &from, const QString &feature, const QString &category,
                            const QString &type, const QString &maxFileSize)
{
    KorviDiscoveryIq iq;
    iq.setType(KorviIq::Result);
    iq.setFrom(from);
    iq.setFeatures({u"http://jabber.org/protocol/disco#info"_s, feature});
    KorviDiscoIdentity identity;
    identity.setCategory(category);
    identity.setType(type);
    iq.setIdentities({identity});
    // A null string leaves the form out altogether. An empty but non-null string would still add
    // the form, with an empty limit.
    if (!maxFileSize.isNull()) {
        KorviDataForm form(KorviDataForm::Result);
        // The hidden FORM_TYPE field states which protocol the form belongs to, so a reader can
        // tell it from other forms in the same answer.
        form.setFields({KorviDataForm::Field(KorviDataForm::Field::Hidden, u"FORM_TYPE"_s,
                                             u"urn:xmpp:http:upload:0"_s),
                        KorviDataForm::Field(KorviDataForm::Field::TextSingle,
                                             u"max-file-size"_s, maxFileSize)});
        iq.setDataForms({form});
    }
    return iq;
}

} // namespace

class tst_HttpUpload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void request_data();
    void request();
    void slot_data();
    void slot();
    void recognisers_data();
    void recognisers();

    void refusedUploads();
    void registration();

    void olderManagerServices_data();
    void olderManagerServices();
    void olderManagerWithoutService();
};

// The first column is pasted into the request element as raw attributes. The other three are what
// the getters must return after parsing.
void tst_HttpUpload::request_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("contentType");

    QTest::newRow("all attributes")
        << u"filename='tr\u00e8s cool.jpg' size='23456' content-type='image/jpeg'"_s
        << u"tr\u00e8s cool.jpg"_s << qint64(23456) << u"image/jpeg"_s;
    // The null string leaves the element with its namespace alone. A missing size reads as 0, the
    // same as an unreadable one.
    QTest::newRow("nothing") << QString() << QString() << qint64(0) << QString();
    // The attribute is converted as a whole or not at all: "12kB" gives 0, not 12.
    QTest::newRow("size not a number") << u"filename='a' size='12kB'"_s << u"a"_s << qint64(0)
                                       << QString();
    // A negative number is still a number, so -1 is kept and is written back as "-1".
    QTest::newRow("negative size") << u"filename='a' size='-1'"_s << u"a"_s << qint64(-1) << QString();
    // This is the type that QMimeDatabase falls back on for unknown data. It reads as no type at
    // all, so the name is empty.
    QTest::newRow("default type is not kept")
        << u"filename='a' size='1' content-type='application/octet-stream'"_s << u"a"_s
        << qint64(1) << QString();
    // A name that the MIME database does not know gives an invalid QMimeType, whose name() is
    // empty. The text that was received is lost.
    QTest::newRow("unknown type is not kept")
        << u"filename='a' size='1' content-type='application/x-korvi-unknown'"_s << u"a"_s
        << qint64(1) << QString();
}

void tst_HttpUpload::request()
{
    QFETCH(QString, attributes);
    QFETCH(QString, fileName);
    QFETCH(qint64, size);
    QFETCH(QString, contentType);

    const auto iq = parsed<KorviHttpUploadRequestIq>(
        u"<iq xmlns='jabber:client' type='get' id='step_03' to='upload.montague.tld'>"
        "<request xmlns='urn:xmpp:http:upload:0' %1/></iq>"_s.arg(attributes));
    // The first pass checks the parser on the given text, the second checks that writing and
    // reading again loses nothing.
    for (const auto &read : {iq, reparsed(iq)}) {
        QCOMPARE(read.fileName(), fileName);
        QCOMPARE(read.size(), size);
        QCOMPARE(read.contentType().name(), contentType);
        QCOMPARE(read.type(), KorviIq::Get);
        QCOMPARE(read.to(), u"upload.montague.tld"_s);
    }
    // What is written: the name and the size always, the type only when valid.
    const auto written = dom(QString::fromUtf8(Korvi::Private::serializeXml(iq)))
                             .firstChildElement(u"request"_s);
    QCOMPARE(written.namespaceURI(), u"urn:xmpp:http:upload:0"_s);
    // Presence is tested apart from the value because the "nothing" row has an empty name, and the
    // attribute must be written even then.
    QVERIFY(written.hasAttribute(u"filename"_s));
    // The written size comes from the parsed number and not from the received text: "12kB" was
    // read as 0, so "0" goes out.
    QCOMPARE(written.attribute(u"size"_s), QString::number(size));
    QCOMPARE(written.hasAttribute(u"content-type"_s), !contentType.isEmpty());
}

// The put and get columns are XML fragments placed inside the slot element. The headers are listed
// as "name: value" in the order of the map's keys, and getUrl is the percent-encoded form.
void tst_HttpUpload::slot_data()
{
    QTest::addColumn<QString>("put");
    QTest::addColumn<QString>("get");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QString>("getUrl");

    QTest::newRow("headers of XEP-0363")
        << u"<put url='https://upload.montague.tld/4a771ac1/tr%C3%A8s%20cool.jpg'>"
           "<header name='Authorization'>Basic Base64String==</header>"
           "<header name='Cookie'>foo=bar; user=romeo</header></put>"_s
        << u"<get url='https://download.montague.tld/4a771ac1/tr%C3%A8s%20cool.jpg'/>"_s
        << QStringList {u"Authorization: Basic Base64String=="_s, u"Cookie: foo=bar; user=romeo"_s}
        << u"https://download.montague.tld/4a771ac1/tr%C3%A8s%20cool.jpg"_s;
    // Five headers go in and three come out. Content-Type is not among the accepted names, and
    // lower-case "authorization" fails because the comparison respects case. Expires comes first
    // in the XML but last in the list, since the map sorts by name.
    QTest::newRow("only three names, exactly")
        << u"<put url='https://u.tld/x'><header name='Expires'>Tue</header>"
           "<header name='Content-Type'>text/plain</header><header name='authorization'>x</header>"
           "<header name='Cookie'>c</header><header name='Authorization'>a</header></put>"_s
        << u"<get url='https://u.tld/x'/>"_s
        << QStringList {u"Authorization: a"_s, u"Cookie: c"_s, u"Expires: Tue"_s}
        << u"https://u.tld/x"_s;
    // The map holds one value for a name, so "two" replaces "one".
    QTest::newRow("the later of two cookies")
        << u"<put url='https://u.tld/x'><header name='Cookie'>one</header>"
           "<header name='Cookie'>two</header></put>"_s
        << u"<get url='https://u.tld/x'/>"_s << QStringList {u"Cookie: two"_s} << u"https://u.tld/x"_s;
    // The character references become a real carriage return and line feed after parsing. Both are
    // taken out and the text on either side is joined, so what would have been a second header
    // line stays part of the Authorization value.
    QTest::newRow("line breaks leave the value")
        << u"<put url='https://u.tld/x'><header name='Authorization'>Bearer t&#13;&#10;X-Injected: 1"
           "</header></put>"_s
        << u"<get url='https://u.tld/x'/>"_s << QStringList {u"Authorization: Bearer tX-Injected: 1"_s}
        << u"https://u.tld/x"_s;
    // A tab is treated differently from a line break: the whole header goes, not just the
    // character. The Cookie header next to it is unaffected.
    QTest::newRow("other control characters drop the header")
        << u"<put url='https://u.tld/x'><header name='Authorization'>Bearer\tt</header>"
           "<header name='Cookie'>c</header></put>"_s
        << u"<get url='https://u.tld/x'/>"_s << QStringList {u"Cookie: c"_s} << u"https://u.tld/x"_s;
    // A slot without a get element still parses, and its URL is empty.
    QTest::newRow("no get") << u"<put url='https://u.tld/x'/>"_s << QString() << QStringList()
                            << QString();
    // Raw characters in the attribute come out as UTF-8 percent-encoding: the accented e becomes
    // %C3%A8 and the space becomes %20.
    QTest::newRow("spaces and non-ASCII are encoded")
        << u"<put url='https://u.tld/x'/>"_s << u"<get url='https://u.tld/tr\u00e8s cool.jpg'/>"_s
        << QStringList() << u"https://u.tld/tr%C3%A8s%20cool.jpg"_s;
}

void tst_HttpUpload::slot()
{
    QFETCH(QString, put);
    QFETCH(QString, get);
    QFETCH(QStringList, headers);
    QFETCH(QString, getUrl);

    // The two-argument arg() fills both places in one pass, so percent sequences inside the put
    // text, such as %20, are not taken for further place markers.
    const auto iq = parsed<KorviHttpUploadSlotIq>(
        u"<iq xmlns='jabber:client' from='upload.montague.tld' id='step_03' to='romeo@montague.tld/"
        "garden' type='result'><slot xmlns='urn:xmpp:http:upload:0'>%1%2</slot></iq>"_s.arg(put, get));
    for (const auto &read : {iq, reparsed(iq)}) {
        QStringList readHeaders;
        const auto map = read.putHeaders();
        // Walks the map in key order, which is why the expected lists are sorted by name and not
        // by their order in the XML.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            readHeaders.append(it.key() + u": "_s + it.value());
        }
        QCOMPARE(readHeaders, headers);
        // The encoded form is compared because the default text form of a QUrl may show some
        // characters decoded.
        QCOMPARE(QString::fromUtf8(read.getUrl().toEncoded()), getUrl);
        QCOMPARE(read.type(), KorviIq::Result);
    }
    const auto written = dom(QString::fromUtf8(Korvi::Private::serializeXml(iq)))
                             .firstChildElement(u"slot"_s);
    // Taking the first child without naming it shows that put is written before get.
    QCOMPARE(written.firstChildElement().tagName(), u"put"_s);
    QCOMPARE(written.firstChildElement(u"get"_s).attribute(u"url"_s), getUrl);
    // attribute() also returns an empty string when the attribute or the element is missing. In
    // the "no get" row the comparison above would pass either way, so this line is what proves
    // that an empty url is written.
    QVERIFY(written.firstChildElement(u"get"_s).hasAttribute(u"url"_s));

    // The setter keeps the same rule.
    KorviHttpUploadSlotIq slot;
    // Neither name is one of the three accepted ones, so both are dropped and the map stays empty.
    slot.setPutHeaders({{u"Content-Length"_s, u"1"_s}, {u"X-Other"_s, u"2"_s}});
    QVERIFY(slot.putHeaders().isEmpty());
}

// Each row states the answer of both recognisers for the same XML, so a stanza meant for one is
// also shown to be turned down by the other.
void tst_HttpUpload::recognisers_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("request");
    QTest::addColumn<bool>("slot");
    QTest::newRow("request") << u"<iq><request xmlns='urn:xmpp:http:upload:0'/></iq>"_s << true
                             << false;
    QTest::newRow("slot") << u"<iq><slot xmlns='urn:xmpp:http:upload:0'/></iq>"_s << false << true;
    // The namespace has to match in full; without the ":0" at its end it is not recognised.
    QTest::newRow("slot of another namespace")
        << u"<iq><slot xmlns='urn:xmpp:http:upload'/></iq>"_s << false << false;
    // The slot element has the right name and namespace but follows another child. The recogniser
    // goes by the first child element, so the answer is false.
    QTest::newRow("slot not first")
        << u"<iq><error/><slot xmlns='urn:xmpp:http:upload:0'/></iq>"_s << false << false;
}

void tst_HttpUpload::recognisers()
{
    QFETCH(QString, xml);
    QFETCH(bool, request);
    QFETCH(bool, slot);
    QCOMPARE(KorviHttpUploadRequestIq::isHttpUploadRequestIq(dom(xml)), request);
    QCOMPARE(KorviHttpUploadSlotIq::isHttpUploadSlotIq(dom(xml)), slot);
}

void tst_HttpUpload::refusedUploads()
{
    KorviClient client;
    auto *manager = new KorviHttpUploadManager;
    QVERIFY(client.addExtension(manager));
    QStringList warnings;
    // Collects warnings and leaves other log levels out, so that later comparisons do not depend
    // on debug or information messages.
    connect(manager, &KorviLoggable::logMessage, this,
            [&](KorviLogger::MessageType type, const QString &text) {
                if (type == KorviLogger::WarningMessage) {
                    warnings.append(text);
                }
            });
    const QMimeType text = QMimeDatabase().mimeTypeForName(u"text/plain"_s);

    // Each is finished, with its error, when the call returns.
    auto closed = manager->uploadFile(std::make_unique<QBuffer>(), u"a.txt"_s, text, 3);
    QVERIFY(closed->isFinished());
    // The size is given here, so the closed device is the reason for the refusal.
    QCOMPARE(errorOf(closed->result()), u"Input data device MUST be open."_s);

    auto sequential = std::make_unique<SequentialDevice>();
    sequential->setData("abc");
    // The device is opened so that it passes the check above and the missing size is what stops
    // the upload.
    sequential->open(QIODevice::ReadOnly);
    // The size -1 means that the caller does not know it. The manager would then ask the device,
    // which a sequential device cannot answer.
    auto unknownSize = manager->uploadFile(std::move(sequential), u"a.txt"_s, text, -1);
    QCOMPARE(errorOf(unknownSize->result()), u"File size MUST be set for sequential devices."_s);
    // The list is compared in full, which also shows that the upload from the closed device logged
    // no warning.
    QCOMPARE(warnings, QStringList({u"No fileSize set and cannot determine size from IO device."_s}));

    auto missing = manager->uploadFile(QFileInfo(u"/nonexistent/korvi/file"_s));
    QVERIFY(missing->isFinished());
    // std::get would throw if the result held anything but an error, so this line also checks the
    // kind of result.
    QVERIFY(std::get<KorviError>(*missing->result()).isFileError());
    // The error names the file.
    QCOMPARE(errorOf(missing->result()),
             u"Could not open /nonexistent/korvi/file: No such file or directory"_s);

    // The server's services are not known yet.
    QCOMPARE(manager->support(), KorviHttpUploadManager::Support::Unknown);
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData("abc");
    buffer->open(QIODevice::ReadOnly);
    // No size is passed. This buffer is not sequential and can give its own size of 3, so the
    // upload gets past the size check and fails at the next step, the search for a service.
    auto noService = manager->uploadFile(std::move(buffer), u"a.txt"_s, text);
    QVERIFY(noService->isFinished());
    QCOMPARE(errorOf(noService->result()), u"Couldn't request upload slot: No service found."_s);
    QCOMPARE(noService->progress(), 0.0f);

    // Asking for a slot directly fails with the same words as the upload above, so a caller sees
    // one message for both routes.
    const auto slot = KorviTest::resultOf(manager->requestSlot(u"a.txt"_s, 3, text));
    QVERIFY(slot.finished());
    QCOMPARE(std::get<KorviError>(*slot).description, u"Couldn't request upload slot: No service found."_s);
}

void tst_HttpUpload::registration()
{
    KorviClient client;
    auto *manager = new KorviHttpUploadManager;
    // The spies are set up before the manager is added, so that signals sent during registration
    // would be counted too.
    QSignalSpy services(manager, &KorviHttpUploadManager::servicesChanged);
    QSignalSpy support(manager, &KorviHttpUploadManager::supportChanged);
    QVERIFY(client.addExtension(manager));
    QCOMPARE(manager->support(), KorviHttpUploadManager::Support::Unknown);
    QVERIFY(manager->services().isEmpty());
    QVERIFY(client.removeExtension(manager) == true);
    // Services were empty and support was unknown before, during and after. As nothing changed,
    // neither signal may have been sent.
    QCOMPARE(services.size(), 0);
    QCOMPARE(support.size(), 0);

    KorviHttpUploadService service;
    QCOMPARE(service.sizeLimit(), std::nullopt);
    service.setJid(u"upload.example.org"_s);
    // The service behaves as a value: setting a limit on the copy makes the two unequal and must
    // leave the original without one.
    auto copy = service;
    copy.setSizeLimit(500);
    QVERIFY(!(copy == service));
    QCOMPARE(service.sizeLimit(), std::nullopt);
}

// The found column is 0 or 1 and serves both as the number of services and as the number of
// signals expected. A sizeLimit of -1 means that no limit is known; in rows where nothing is found
// it is not compared.
void tst_HttpUpload::olderManagerServices_data()
{
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("maxFileSize");
    QTest::addColumn<int>("found");
    QTest::addColumn<qint64>("sizeLimit");

    const auto upload = u"urn:xmpp:http:upload:0"_s;
    QTest::newRow("service with a limit") << upload << u"store"_s << u"file"_s << u"500"_s << 1
                                          << qint64(500);
    QTest::newRow("no form") << upload << u"store"_s << u"file"_s << QString() << 1 << qint64(-1);
    // A limit that cannot be read does not rule the service out. It is listed as if it had
    // announced no limit.
    QTest::newRow("limit not a number")
        << upload << u"store"_s << u"file"_s << u"lots"_s << 1 << qint64(-1);
    QTest::newRow("no feature") << u"urn:xmpp:http:upload"_s << u"store"_s << u"file"_s << u"5"_s
                                << 0 << qint64(-1);
    // The feature is right but the identity is not: the category and the type must both fit.
    QTest::newRow("store of text") << upload << u"store"_s << u"text"_s << u"5"_s << 0 << qint64(-1);
}

void tst_HttpUpload::olderManagerServices()
{
    QFETCH(QString, feature);
    QFETCH(QString, category);
    QFETCH(QString, type);
    QFETCH(QString, maxFileSize);
    QFETCH(int, found);
    QFETCH(qint64, sizeLimit);

    KorviClient client;
    auto *manager = new KorviUploadRequestManager;
    QVERIFY(client.addExtension(manager));
    // Created after registration, so that the count covers the discovery answer alone.
    QSignalSpy changed(manager, &KorviUploadRequestManager::serviceFoundChanged);
    const auto info = uploadInfo(u"upload.example.org"_s, feature, category, type, maxFileSize);
    // The answer is handed over directly, in place of one that would arrive through a connection.
    manager->handleDiscoInfo(info);
    QCOMPARE(manager->uploadServices().size(), found);
    QCOMPARE(changed.size(), found);
    // The guard keeps first() from being called on an empty list.
    if (found) {
        QCOMPARE(manager->uploadServices().first().jid(), u"upload.example.org"_s);
        QCOMPARE(manager->uploadServices().first().sizeLimit(), sizeLimit);
        // Again: listed twice.
        manager->handleDiscoInfo(info);
        QCOMPARE(manager->uploadServices().size(), 2);
    }
    QCOMPARE(manager->serviceFound(), found > 0);

    // The end of the stream forgets them, and says so even when there were none.
    changed.clear();
    // There is no real connection to end, so the client's signal is emitted by hand to run the
    // manager's clean-up.
    Q_EMIT client.disconnected();
    QVERIFY(!manager->serviceFound());
    QCOMPARE(changed.size(), 1);
}

void tst_HttpUpload::olderManagerWithoutService()
{
    // NoManagers creates the client without its default extensions, so there is no discovery
    // manager for this one to work with.
    KorviClient client(KorviClient::NoManagers);
    auto *manager = new KorviUploadRequestManager;
    // Without a discovery manager it registers and finds nothing.
    QVERIFY(client.addExtension(manager));
    QVERIFY(!manager->serviceFound());
    const auto text = QMimeDatabase().mimeTypeForName(u"text/plain"_s);
    // The older call reports failure through its return value: an empty string in place of the
    // request's id.
    QCOMPARE(manager->requestUploadSlot(u"a.txt"_s, 3, text), QString());
    const auto slot = KorviTest::resultOf(manager->requestSlot(u"a.txt"_s, 3, text));
    QVERIFY(slot.finished());
    QCOMPARE(std::get<KorviError>(*slot).description, u"Couldn't request upload slot: No service found."_s);
    // With a service named, the request is tried (and fails here, without a connection).
    QCOMPARE(manager->requestUploadSlot(u"a.txt"_s, 3, text, u"upload.example.org"_s), QString());
    // An answer to nothing is not taken.
    QVERIFY(!manager->handleStanza(dom(
        u"<iq type='result' id='x' from='upload.example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
        "<put url='https://u/x'/><get url='https://u/x'/></slot></iq>"_s)));
}

// Runs the tests with a core application, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(tst_HttpUpload)
#include "tst_httpupload.moc"
