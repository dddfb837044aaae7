// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviloggable.h"
#include "korvilogger.h"
#include "korvixmlformatting.h"

#include "korvitestsupport.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

// These types travel inside QVariant, both as columns of the data tables and as signal arguments
// recorded by QSignalSpy.
Q_DECLARE_METATYPE(KorviLogger::MessageType)
Q_DECLARE_METATYPE(KorviLogger::MessageTypes)
Q_DECLARE_METATYPE(KorviLogger::LoggingType)
Q_DECLARE_METATYPE(KorviLogger::ColorMode)

namespace {

const QString esc = QString(QChar(0x1b));
// A match is 19 characters long (10 for the date, a blank, 8 for the time), which is why the tests
// below cut lines with mid(19). The anchor also makes a line fail that starts with an escape
// sequence.
const QRegularExpression timeStampPattern(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"_s);

// A file that cannot be opened gives the same empty result as an empty file, so tests that care
// about absence ask QFile::exists() instead.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Removes sequences made of the escape character, a bracket, digits or semicolons and a final m. A
// "<" wrapped in the codes 90 and 0 becomes a plain "<" again; other control sequences would stay.
QString stripAnsi(QString text)
{
    static const QRegularExpression sequence(u"\x1b\\[[0-9;]*m"_s);
    return text.remove(sequence);
}

// Redirects the process's standard output into a file for as long as it lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Text still buffered from before belongs to the real output, so it is flushed before the
        // descriptor is switched. Otherwise it would end up in the captured file.
        std::fflush(stdout);
        m_file = std::tmpfile();
        // The capture works on the descriptor, not on the stdio stream, so the original target has
        // to be kept in a duplicate to be able to return to it.
        m_saved = dup(STDOUT_FILENO);
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    // A failing check returns early from a test function; the destructor then still gives the
    // process its standard output back.
    ~StdoutCapture() { finish(); }

    // Ends the capture and returns its text. Only the first call does the work; later ones,
    // including the one from the destructor, find m_saved at -1 and return the stored text. Call
    // it before any check, because QTest reports on standard output by default and its lines would
    // otherwise be captured too.
    QString finish()
    {
        if (m_saved >= 0) {
            // The flush must precede dup2(): buffered text would otherwise be written to the
            // restored output and be missing from the result.
            std::fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
            // The duplicated descriptor shares its file position with m_file, which therefore
            // stands behind the last byte written. Without going back to the start nothing would
            // be read.
            std::rewind(m_file);
            QByteArray bytes;
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
                bytes.append(buffer, qsizetype(n));
            }
            std::fclose(m_file);
            m_text = QString::fromLocal8Bit(bytes);
        }
        return m_text;
    }

private:
    std::FILE *m_file = nullptr;
    // Duplicate of the original standard output while capturing, -1 once it has been restored.
    int m_saved = -1;
    QString m_text;
};

// Canonical form of an element tree for comparisons that ignore attribute order, the spelling of
// namespace declarations and whitespace-only text.
QString canonical(const QDomElement &element)
{
    // Each attribute is written with its namespace in braces instead of its prefix, so two
    // spellings of the same name compare equal. The arg() call with several strings fills all
    // places at once, which keeps a value containing "%1" intact.
    QStringList attributes;
    const auto map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const auto attribute = map.item(i).toAttr();
        attributes << u"{%1}%2=%3"_s.arg(attribute.namespaceURI(), attribute.localName(),
                                         attribute.value());
    }
    // The attribute map has no dependable order, so sorting makes the result repeatable: <a y='2'
    // x='1'/> gives "<{}a {}x=1 {}y=2></>".
    attributes.sort();
    QString out
        = u"<{%1}%2 %3>"_s.arg(element.namespaceURI(), element.localName(), attributes.join(u' '));
    // Children keep their document order. Trimming only decides whether a text counts; a text that
    // does is added untrimmed, so a change of blanks inside it shows up. Comments and processing
    // instructions leave no trace in the result.
    for (auto node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            out += canonical(node.toElement());
        } else if (node.isText() && !node.nodeValue().trimmed().isEmpty()) {
            out += u"["_s + node.nodeValue() + u"]"_s;
        }
    }
    return out + u"</>"_s;
}

QString canonicalStreamContent(const QString &content)
{
    // The wrapper element allows several top-level elements and declares the stream prefix, which
    // a chunk may use without declaring it. The text returned on failure cannot equal a canonical
    // tree, since those begin with "<", but two failures equal each other; callers have to rule
    // that out for the expected side.
    QDomDocument document;
    const QString wrapped
        = u"<root xmlns:stream='http://etherx.jabber.org/streams'>"_s + content + u"</root>"_s;
    if (!document.setContent(wrapped, true)) {
        return u"(not well-formed)"_s;
    }
    return canonical(document.documentElement());
}

} // namespace

// Functions ending in _data fill a table, and QTest runs the function of the same name without
// that ending once for each row. The data tag of the row also serves as part of file names in some
// tests.
class tst_Logging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    // KorviLogger
    void filter_data();
    void filter();
    void lineFormat_data();
    void lineFormat();
    void colorDecision_data();
    void colorDecision();
    void coloredStdoutLine();
    void prettyXml_data();
    void prettyXml();
    void combinedLoggingTypeWritesNothing();
    void logFileIsOwnerOnlyAndAppends();
    void logFilePathChange();
    void reopenAfterRotation();
    void unopenableLogFile();
    void propertiesSignalOnlyOnChange();
    void defaultLoggerFromSeveralThreads();

    // KorviLoggable
    void loggableParentChain();
    void loggableReparenting();
    void loggableAcrossThreads();
    void isLoggingWhatReachesSomeone_data();
    void isLoggingWhatReachesSomeone();

    // Korvi::formatXmlForDebug
    void formatXml_data();
    void formatXml();
    void formatXmlColors();
    void formatXmlRecordedSession_data();
    void formatXmlRecordedSession();
    void formatXmlRecordedSessionGolden_data();
    void formatXmlRecordedSessionGolden();
    void formatXmlHostileInput_data();
    void formatXmlHostileInput();

private:
    // Shared by the tests that write files, so each of them, and each row of a table, uses a file
    // name of its own. The directory is removed together with the test object.
    QTemporaryDir m_dir;
};

// Runs before the other test functions; if it fails, QTest does not run them, so they can rely on
// the directory.
void tst_Logging::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// The rows follow the rule of QFlags::testFlag(): a type passes if all its bits are accepted, and
// the type without bits passes only if nothing is accepted. The type column is an int because 3,
// two bits together, is not a single message type.
void tst_Logging::filter_data()
{
    QTest::addColumn<KorviLogger::MessageTypes>("accepted");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("passes");

    const KorviLogger::MessageTypes warningAndDebug
        = KorviLogger::WarningMessage | KorviLogger::DebugMessage;
    QTest::newRow("information not among warning and debug")
        << warningAndDebug << int(KorviLogger::InformationMessage) << false;
    QTest::newRow("warning among warning and debug")
        << warningAndDebug << int(KorviLogger::WarningMessage) << true;
    QTest::newRow("no message accepted, no message passes")
        << KorviLogger::MessageTypes(KorviLogger::NoMessage) << int(KorviLogger::NoMessage) << true;
    QTest::newRow("no message accepted, debug dropped")
        << KorviLogger::MessageTypes(KorviLogger::NoMessage) << int(KorviLogger::DebugMessage)
        << false;
    QTest::newRow("any accepted, no message dropped")
        << KorviLogger::MessageTypes(KorviLogger::AnyMessage) << int(KorviLogger::NoMessage)
        << false;
    QTest::newRow("combined type with all bits accepted")
        << KorviLogger::MessageTypes(KorviLogger::AnyMessage) << 3 << true;
    // With only the debug bit accepted, 3 has one bit covered and one not. An implementation that
    // merely tests for a common bit would let it pass.
    QTest::newRow("combined type with one bit accepted")
        << KorviLogger::MessageTypes(KorviLogger::DebugMessage) << 3 << false;
}

void tst_Logging::filter()
{
    QFETCH(KorviLogger::MessageTypes, accepted);
    QFETCH(int, type);
    QFETCH(bool, passes);

    KorviLogger logger;
    // Signal logging has to be selected, as a new logger starts with NoLogging. The signal is
    // delivered directly within log(), so the spy can be read right after the call.
    logger.setLoggingType(KorviLogger::SignalLogging);
    logger.setMessageTypes(accepted);
    QSignalSpy spy(&logger, &KorviLogger::message);
    logger.log(KorviLogger::MessageType(type), u"text"_s);
    QCOMPARE(spy.count(), passes ? 1 : 0);
    if (passes) {
        QCOMPARE(spy.at(0).at(0).value<KorviLogger::MessageType>(), KorviLogger::MessageType(type));
        // The signal carries the text alone, without time stamp or type.
        QCOMPARE(spy.at(0).at(1).toString(), u"text"_s);
    }
}

// The expected text starts right behind the time stamp: one blank, the type right-aligned in 8
// columns, one blank, then the text. DEBUG has 5 letters and so gets 3 blanks of padding plus the
// separator, 4 in all, while RECEIVED fills the columns and gets just the separator.
void tst_Logging::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("afterTimeStamp");

    // Sent and received XML is set apart by a row of 44 arrows on the header line, and the XML
    // itself starts on the next line.
    const QString sentMarker(44, u'>');
    const QString receivedMarker(44, u'<');
    const QString stanza = u"<message to='a@b'><body>hi</body></message>"_s;

    QTest::newRow("debug") << int(KorviLogger::DebugMessage) << u"hello world"_s
                           << u"    DEBUG hello world"_s;
    QTest::newRow("information") << int(KorviLogger::InformationMessage) << u"x"_s
                                 << u"     INFO x"_s;
    QTest::newRow("warning") << int(KorviLogger::WarningMessage) << u"x"_s << u"  WARNING x"_s;
    QTest::newRow("sent") << int(KorviLogger::SentMessage) << stanza
                          << u"     SENT "_s + sentMarker + u"\n"_s + stanza;
    QTest::newRow("received") << int(KorviLogger::ReceivedMessage) << stanza
                              << u" RECEIVED "_s + receivedMarker + u"\n"_s + stanza;
    // A type made of two bits has no name, so its 8 columns stay blank: with the separators on
    // both sides that makes 10 blanks.
    QTest::newRow("combined type") << 3 << u"x"_s << QString(10, u' ') + u"x"_s;
    // Further lines of a text are neither indented nor given a time stamp of their own.
    QTest::newRow("multi-line debug text")
        << int(KorviLogger::DebugMessage) << u"a\nb"_s << u"    DEBUG a\nb"_s;
}

void tst_Logging::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, afterTimeStamp);

    // The same line goes to a file and, without colour, to standard output.
    const QString path
        = m_dir.filePath(u"lineformat-%1.log"_s.arg(QString::fromUtf8(QTest::currentDataTag())));
    KorviLogger logger;
    logger.setLogFilePath(path);
    logger.setLoggingType(KorviLogger::FileLogging);
    logger.log(KorviLogger::MessageType(type), text);

    const QString fileLine = readFile(path);
    const auto match = timeStampPattern.match(fileLine);
    QVERIFY2(match.hasMatch(), qPrintable(fileLine));
    const auto stamp = QDateTime::fromString(match.captured(), u"yyyy-MM-dd HH:mm:ss"_s);
    // The stamp must be parsed as local time and lie within a minute of now in either direction,
    // which leaves room for a slow machine but not for a time in UTC on a machine with another
    // time zone.
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60);
    QCOMPARE(fileLine.mid(19), afterTimeStamp + u"\n"_s);

    // The same logger is switched over, so the change of the logging type must take effect with
    // the next message.
    logger.setLoggingType(KorviLogger::StdoutLogging);
    StdoutCapture capture;
    logger.log(KorviLogger::MessageType(type), text);
    const QString stdoutLine = capture.finish();
    QCOMPARE(stdoutLine.mid(19), afterTimeStamp + u"\n"_s);
}

// The table separates two conditions: colour comes from formatting the XML, so it needs pretty
// XML, and ColorAuto grants it to none of the targets used here. ColorOn overrides the target,
// even for a file.
void tst_Logging::colorDecision_data()
{
    QTest::addColumn<KorviLogger::LoggingType>("loggingType");
    QTest::addColumn<KorviLogger::ColorMode>("colorMode");
    QTest::addColumn<bool>("prettyXml");
    QTest::addColumn<bool>("colored");

    QTest::newRow("on without pretty xml")
        << KorviLogger::SignalLogging << KorviLogger::ColorOn << false << false;
    QTest::newRow("on with pretty xml")
        << KorviLogger::SignalLogging << KorviLogger::ColorOn << true << true;
    QTest::newRow("off with pretty xml")
        << KorviLogger::SignalLogging << KorviLogger::ColorOff << true << false;
    QTest::newRow("auto with signal logging")
        << KorviLogger::SignalLogging << KorviLogger::ColorAuto << true << false;
    QTest::newRow("auto with file logging")
        << KorviLogger::FileLogging << KorviLogger::ColorAuto << true << false;
    QTest::newRow("on with file logging")
        << KorviLogger::FileLogging << KorviLogger::ColorOn << true << true;
    // Standard output is captured into a file here, which is not a terminal.
    QTest::newRow("auto with stdout that is no terminal")
        << KorviLogger::StdoutLogging << KorviLogger::ColorAuto << true << false;
    QTest::newRow("on with stdout")
        << KorviLogger::StdoutLogging << KorviLogger::ColorOn << true << true;
}

void tst_Logging::colorDecision()
{
    QFETCH(KorviLogger::LoggingType, loggingType);
    QFETCH(KorviLogger::ColorMode, colorMode);
    QFETCH(bool, prettyXml);
    QFETCH(bool, colored);

    const QString stanza = u"<presence><show>away</show></presence>"_s;
    const QString path
        = m_dir.filePath(u"color-%1.log"_s.arg(QString::fromUtf8(QTest::currentDataTag())));

    KorviLogger logger;
    logger.setLogFilePath(path);
    logger.setLoggingType(loggingType);
    logger.setPrettyXml(prettyXml);
    logger.setColorMode(colorMode);
    QSignalSpy spy(&logger, &KorviLogger::message);

    QString output;
    {
        // The capture is set up for each row, whatever its logging type; the block ends it before
        // the checks. Rows that log to a signal or a file then replace the captured text with what
        // arrived there.
        StdoutCapture capture;
        logger.log(KorviLogger::SentMessage, stanza);
        output = capture.finish();
    }
    if (loggingType == KorviLogger::SignalLogging) {
        QCOMPARE(spy.count(), 1);
        output = spy.at(0).at(1).toString();
    } else if (loggingType == KorviLogger::FileLogging) {
        output = readFile(path);
        // The file line itself is never coloured: only the XML inside may be.
        QVERIFY(timeStampPattern.match(output).hasMatch());
    }

    QCOMPARE(output.contains(esc), colored);
    // In a file or on standard output the formatted XML follows a header line and ends with a line
    // feed that the logger adds. The signal carries the XML without either, hence the different
    // ending.
    if (prettyXml) {
        QVERIFY2(stripAnsi(output).endsWith(
                     u"<presence>\n  <show>away</show>\n</presence>"_s
                     + (loggingType == KorviLogger::SignalLogging ? u""_s : u"\n"_s)),
                 qPrintable(output));
    }
}

void tst_Logging::coloredStdoutLine()
{
    KorviLogger logger;
    logger.setLoggingType(KorviLogger::StdoutLogging);
    logger.setPrettyXml(true);
    logger.setColorMode(KorviLogger::ColorOn);

    StdoutCapture capture;
    logger.log(KorviLogger::ReceivedMessage, u"<a/>"_s);
    logger.log(KorviLogger::WarningMessage, u"careful"_s);
    const QStringList lines = capture.finish().split(u'\n');

    QCOMPARE(lines.size(), 4); // two lines of the received message, the warning, the end
    const QString stampStart = esc + u"[90m"_s;
    const QString stampEnd = esc + u"[0m"_s;
    QVERIFY(lines[0].startsWith(stampStart));
    QVERIFY(timeStampPattern.match(lines[0].mid(stampStart.size())).hasMatch());
    // The opening sequence has 5 characters, so the text behind the stamp starts at 5 + 19 = 24.
    // RECEIVED fills the 8 columns and needs no padding ahead of the coloured label.
    QCOMPARE(lines[0].mid(stampStart.size() + 19),
             stampEnd + u" "_s + esc + u"[7m"_s + esc + u"[94m RECEIVED "_s + esc + u"[0m "_s + esc
                 + u"[94m"_s + QString(44, u'<') + esc + u"[0m"_s);
    QCOMPARE(lines[1],
             esc + u"[90m<"_s + esc + u"[0m"_s + esc + u"[34ma"_s + esc + u"[0m"_s + esc
                 + u"[90m/>"_s + esc + u"[0m"_s);
    // WARNING has 7 letters, so one blank of padding follows the separator. It stands before the
    // sequences that start the label, so the padding is not highlighted, and the text after the
    // reset stays uncoloured.
    QCOMPARE(lines[2].mid(stampStart.size() + 19),
             stampEnd + u" "_s + u" "_s + esc + u"[7m"_s + esc + u"[33m WARNING "_s + esc
                 + u"[0m careful"_s);
    QCOMPARE(lines[3], QString());
}

void tst_Logging::prettyXml_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const QString stanza = u"<iq type='get' id='1'><ping xmlns='urn:xmpp:ping'/></iq>"_s;
    const QString pretty
        = u"<iq type=\"get\" id=\"1\">\n  <ping xmlns=\"urn:xmpp:ping\"/>\n</iq>"_s;
    QTest::newRow("sent") << int(KorviLogger::SentMessage) << stanza << pretty;
    QTest::newRow("received") << int(KorviLogger::ReceivedMessage) << stanza << pretty;
    // Only sent and received messages are formatted. Text of another type is kept even if it
    // happens to be valid XML.
    QTest::newRow("debug text is kept") << int(KorviLogger::DebugMessage) << stanza << stanza;
    // An empty message is still passed on once; formatting must not swallow it.
    QTest::newRow("empty sent text") << int(KorviLogger::SentMessage) << QString() << QString();
}

void tst_Logging::prettyXml()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    KorviLogger logger;
    logger.setLoggingType(KorviLogger::SignalLogging);
    // No colour is expected here, because ColorAuto does not colour what goes to the signal.
    logger.enablePrettyXml(true);
    QSignalSpy spy(&logger, &KorviLogger::message);
    logger.log(KorviLogger::MessageType(type), text);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(1).toString(), expected);
}

void tst_Logging::combinedLoggingTypeWritesNothing()
{
    const QString path = m_dir.filePath(u"combined.log"_s);
    KorviLogger logger;
    logger.setLogFilePath(path);
    // A logging type selects one target. Two values joined together match no target, so the
    // message is dropped instead of being written to both.
    logger.setLoggingType(
        KorviLogger::LoggingType(KorviLogger::FileLogging | KorviLogger::StdoutLogging));
    QSignalSpy spy(&logger, &KorviLogger::message);

    StdoutCapture capture;
    logger.log(KorviLogger::WarningMessage, u"nowhere"_s);
    // finish() is evaluated before QCOMPARE() can report anything, so the output is restored by
    // then. The next check makes sure that the file has not even been created empty.
    QCOMPARE(capture.finish(), QString());
    QVERIFY(!QFile::exists(path));
    QCOMPARE(spy.count(), 0);
}

void tst_Logging::logFileIsOwnerOnlyAndAppends()
{
    const QString path = m_dir.filePath(u"permissions.log"_s);
    // With a mask of 077 a file requested with mode 0666 would also end up as 0600 and hide the
    // difference. The mask belongs to the whole process, so it is put back as soon as the logger
    // is gone.
    const mode_t oldMask = umask(0); // the created file must not depend on the umask
    {
        KorviLogger logger;
        logger.setLogFilePath(path);
        logger.setLoggingType(KorviLogger::FileLogging);
        logger.log(KorviLogger::InformationMessage, u"first"_s);
    }
    umask(oldMask);

    // The struct keyword is required, since the function stat() hides the type of the same name.
    struct stat info
    { };
    QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
    // st_mode also holds the file type; the mask 0777 leaves the permission bits alone.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    // A second logger appends to what is there.
    {
        KorviLogger logger;
        logger.setLogFilePath(path);
        logger.setLoggingType(KorviLogger::FileLogging);
        logger.log(KorviLogger::InformationMessage, u"second"_s);
    }
    const QStringList lines = readFile(path).split(u'\n');
    // Two lines, each ending in a line feed, split into three pieces, the last of them empty. Had
    // the second logger truncated the file, there would be only two.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(u"INFO first"_s));
    QVERIFY(lines[1].endsWith(u"INFO second"_s));
}

void tst_Logging::logFilePathChange()
{
    const QString first = m_dir.filePath(u"path-first.log"_s);
    const QString second = m_dir.filePath(u"path-second.log"_s);
    KorviLogger logger;
    logger.setLogFilePath(first);
    logger.setLoggingType(KorviLogger::FileLogging);
    logger.log(KorviLogger::DebugMessage, u"one"_s);
    // No reopen() is called: setting another path must by itself make the next message go to the
    // new file.
    logger.setLogFilePath(second);
    logger.log(KorviLogger::DebugMessage, u"two"_s);

    // The logger is still alive and has its file open, so these reads also require that each line
    // has been flushed by the time log() returns.
    QVERIFY(readFile(first).endsWith(u"DEBUG one\n"_s));
    QVERIFY(!readFile(first).contains(u"two"_s));
    QVERIFY(readFile(second).endsWith(u"DEBUG two\n"_s));
    QVERIFY(!readFile(second).contains(u"one"_s));
}

void tst_Logging::reopenAfterRotation()
{
    const QString path = m_dir.filePath(u"rotate.log"_s);
    const QString rotated = m_dir.filePath(u"rotate.log.1"_s);
    KorviLogger logger;
    logger.setLogFilePath(path);
    logger.setLoggingType(KorviLogger::FileLogging);
    logger.log(KorviLogger::DebugMessage, u"before"_s);

    // Another process moves the file away; until reopen() the open file keeps receiving lines.
    QVERIFY(QFile::rename(path, rotated));
    // Renaming does not affect a file that is already open, so this line lands in the renamed
    // file. The check below shows that the logger does not create the old path again on its own.
    logger.log(KorviLogger::DebugMessage, u"still old"_s);
    QVERIFY(!QFile::exists(path));

    logger.reopen();
    logger.log(KorviLogger::DebugMessage, u"after"_s);

    const QString old = readFile(rotated);
    QVERIFY(old.contains(u"DEBUG before\n"_s));
    QVERIFY(old.contains(u"DEBUG still old\n"_s));
    QVERIFY(!old.contains(u"after"_s));
    const QString fresh = readFile(path);
    // Exactly one line feed: the new file starts empty and nothing is copied over from the renamed
    // one.
    QCOMPARE(fresh.count(u'\n'), 1);
    QVERIFY(fresh.endsWith(u"DEBUG after\n"_s));
}

void tst_Logging::unopenableLogFile()
{
    // A directory in place of the file: messages are dropped with one warning, and logging
    // resumes once the path is usable.
    const QString path = m_dir.filePath(u"blocked.log"_s);
    // A directory cannot be opened for writing, whatever rights the user running the test has,
    // which a file without write permission would not ensure for root.
    QVERIFY(QDir().mkpath(path));
    KorviLogger logger;
    logger.setLogFilePath(path);
    logger.setLoggingType(KorviLogger::FileLogging);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot open log file"_s));
    logger.log(KorviLogger::DebugMessage, u"lost"_s);
    logger.log(KorviLogger::DebugMessage, u"lost too"_s);

    QVERIFY(QDir(path).removeRecursively());
    // The directory has to be gone before reopen(), so that the next message finds a path at which
    // a file can be created.
    logger.reopen();
    logger.log(KorviLogger::DebugMessage, u"kept"_s);
    QVERIFY(readFile(path).endsWith(u"DEBUG kept\n"_s));
}

void tst_Logging::propertiesSignalOnlyOnChange()
{
    KorviLogger logger;
    QCOMPARE(logger.loggingType(), KorviLogger::NoLogging);
    QCOMPARE(logger.logFilePath(), u"KorviClientLog.log"_s);
    QCOMPARE(logger.messageTypes(), KorviLogger::MessageTypes(KorviLogger::AnyMessage));
    QCOMPARE(logger.prettyXml(), false);
    QCOMPARE(logger.colorMode(), KorviLogger::ColorAuto);

    QSignalSpy typeSpy(&logger, &KorviLogger::loggingTypeChanged);
    QSignalSpy pathSpy(&logger, &KorviLogger::logFilePathChanged);
    QSignalSpy messageTypesSpy(&logger, &KorviLogger::messageTypesChanged);
    QSignalSpy prettySpy(&logger, &KorviLogger::prettyXmlChanged);
    QSignalSpy colorSpy(&logger, &KorviLogger::colorModeChanged);

    // Each value differs from the default checked above, so the first pass emits every signal
    // once. The second pass sets the same values again and must stay silent, which leaves each
    // count at 1.
    for (int i = 0; i < 2; ++i) {
        logger.setLoggingType(KorviLogger::SignalLogging);
        logger.setLogFilePath(u"other.log"_s);
        logger.setMessageTypes(KorviLogger::WarningMessage);
        logger.setPrettyXml(true);
        logger.setColorMode(KorviLogger::ColorOff);
    }
    QCOMPARE(typeSpy.count(), 1);
    QCOMPARE(pathSpy.count(), 1);
    QCOMPARE(messageTypesSpy.count(), 1);
    QCOMPARE(prettySpy.count(), 1);
    QCOMPARE(colorSpy.count(), 1);

    // Enabling pretty XML again resets the colour mode; disabling leaves it alone.
    logger.enablePrettyXml(true);
    // The mode was ColorOff after the loop, so ColorAuto can only come from enablePrettyXml(). The
    // property itself was already true, hence no further prettyXmlChanged.
    QCOMPARE(logger.colorMode(), KorviLogger::ColorAuto);
    QCOMPARE(prettySpy.count(), 1);
    logger.setColorMode(KorviLogger::ColorOn);
    logger.enablePrettyXml(false);
    QCOMPARE(logger.prettyXml(), false);
    QCOMPARE(logger.colorMode(), KorviLogger::ColorOn);
}

void tst_Logging::defaultLoggerFromSeveralThreads()
{
    constexpr int threadCount = 8;
    std::atomic<bool> go = false;
    // Sized in advance, so each thread writes to an element of its own and no lock is needed.
    std::vector<KorviLogger *> results(threadCount, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        // The index is captured by value because the loop goes on while the thread runs. The
        // threads wait for the flag so that the first calls of getLogger() overlap as much as
        // possible; starting them one by one would mostly test calls in sequence.
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            results[size_t(i)] = KorviLogger::getLogger();
        });
    }
    go = true;
    for (auto &thread : threads) {
        // Joining comes before the results are read, as it makes the writes of the threads visible
        // here.
        thread.join();
    }
    QVERIFY(results[0] != nullptr);
    for (auto *logger : results) {
        QCOMPARE(logger, results[0]);
    }
    QCOMPARE(KorviLogger::getLogger(), results[0]);
}

void tst_Logging::loggableParentChain()
{
    // The tree is top, middle, leaf, with a plain QObject below middle that has a loggable of its
    // own. The objects on the heap belong to their parents and go away with top.
    KorviLoggable top;
    auto *middle = new KorviLoggable(&top);
    auto *plain = new QObject(middle);
    auto *leaf = new KorviLoggable(middle);
    auto *belowPlain = new KorviLoggable(plain);

    QSignalSpy messages(&top, &KorviLoggable::logMessage);
    QSignalSpy gauges(&top, &KorviLoggable::setGauge);
    QSignalSpy counters(&top, &KorviLoggable::updateCounter);

    // The signals are emitted on leaf but watched on top, so they have to pass through middle.
    Q_EMIT leaf->logMessage(KorviLogger::WarningMessage, u"from leaf"_s);
    Q_EMIT leaf->setGauge(u"queue"_s, 2.5);
    Q_EMIT leaf->updateCounter(u"stanzas"_s);
    Q_EMIT middle->updateCounter(u"bytes"_s, 42);
    // A loggable whose parent is no loggable is not connected further up.
    Q_EMIT belowPlain->logMessage(KorviLogger::DebugMessage, u"unconnected"_s);

    // A count of 1 also shows that the message from below the plain object has not arrived.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).value<KorviLogger::MessageType>(), KorviLogger::WarningMessage);
    QCOMPARE(messages.at(0).at(1).toString(), u"from leaf"_s);
    QCOMPARE(gauges.count(), 1);
    QCOMPARE(gauges.at(0).at(1).toDouble(), 2.5);
    QCOMPARE(counters.count(), 2);
    // No amount was given for this counter, so the default of 1 must arrive; the second entry
    // carries the explicit 42.
    QCOMPARE(counters.at(0).at(1).toLongLong(), 1);
    QCOMPARE(counters.at(1).at(1).toLongLong(), 42);

    // The logger attached to the top object receives everything exactly once.
    KorviLogger logger;
    logger.setLoggingType(KorviLogger::SignalLogging);
    QSignalSpy logged(&logger, &KorviLogger::message);
    QObject::connect(&top, &KorviLoggable::logMessage, &logger, &KorviLogger::log);
    Q_EMIT leaf->logMessage(KorviLogger::InformationMessage, u"hello"_s);
    QCOMPARE(logged.count(), 1);
}

void tst_Logging::loggableReparenting()
{
    KorviLoggable first;
    KorviLoggable second;
    QSignalSpy firstSpy(&first, &KorviLoggable::logMessage);
    QSignalSpy secondSpy(&second, &KorviLoggable::logMessage);

    // Created without parent, then given one.
    auto *child = new KorviLoggable;
    child->setParent(&first);
    Q_EMIT child->logMessage(KorviLogger::DebugMessage, u"a"_s);
    QCOMPARE(firstSpy.count(), 1);

    // Moving to another loggable parent moves the connection.
    child->setParent(&second);
    Q_EMIT child->logMessage(KorviLogger::DebugMessage, u"b"_s);
    QCOMPARE(firstSpy.count(), 1);
    QCOMPARE(secondSpy.count(), 1);

    // Taken away from its parent it reaches nobody.
    child->setParent(nullptr);
    Q_EMIT child->logMessage(KorviLogger::DebugMessage, u"c"_s);
    QCOMPARE(firstSpy.count(), 1);
    QCOMPARE(secondSpy.count(), 1);

    // Back under the first parent after having been constructed under it: connected once.
    auto *constructedChild = new KorviLoggable(&first);
    constructedChild->setParent(nullptr);
    constructedChild->setParent(&first);
    Q_EMIT constructedChild->logMessage(KorviLogger::DebugMessage, u"d"_s);
    // The count goes from 1 to 2. If the connection made at construction had survived or had been
    // added twice, this one message would raise it to 3.
    QCOMPARE(firstSpy.count(), 2);
    // The child has no parent at this point, so nobody else would delete it.
    delete child;

    // Deleting a child while it is connected leaves the parent working.
    delete constructedChild;
    auto *another = new KorviLoggable(&first);
    Q_EMIT another->logMessage(KorviLogger::DebugMessage, u"e"_s);
    QCOMPARE(firstSpy.count(), 3);
}

namespace {

// A top-level loggable with a logger, as the client and the server attach theirs.
class LoggingRoot : public KorviLoggable
{
public:
    using KorviLoggable::switchLogger;
};

} // namespace

// The first column is a keyword that the test turns into a set of steps; the second holds the
// message types for which isLogging() must then answer true on the lowest loggable.
void tst_Logging::isLoggingWhatReachesSomeone_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<KorviLogger::MessageTypes>("logged");

    const KorviLogger::MessageTypes none;
    const KorviLogger::MessageTypes all = KorviLogger::AnyMessage;
    const KorviLogger::MessageTypes info
        = KorviLogger::InformationMessage | KorviLogger::WarningMessage;
    QTest::newRow("nothing connected") << u"none"_s << none;
    QTest::newRow("logger that writes nowhere") << u"nowhere"_s << none;
    QTest::newRow("logger of information and warnings") << u"info"_s << info;
    // A combined logging type writes nothing, as a test above shows, so nothing is worth building
    // for it either.
    QTest::newRow("logger of two logging types at once") << u"combined"_s << none;
    QTest::newRow("logger of everything") << u"all"_s << all;
    QTest::newRow("logger widened afterwards") << u"info then all"_s << all;
    QTest::newRow("logger narrowed afterwards") << u"all then info"_s << info;
    QTest::newRow("logger deleted") << u"deleted"_s << none;
    QTest::newRow("logger taken off") << u"detached"_s << none;
    // What a foreign slot does with a message cannot be known to the loggable, so being connected
    // counts as interest in every type.
    QTest::newRow("application's slot on the loggable") << u"slot on leaf"_s << all;
    QTest::newRow("application's slot on the top") << u"slot on top"_s << all;
    QTest::newRow("moved under a parent without logger") << u"moved"_s << none;
    QTest::newRow("no loggable in between") << u"plain parent"_s << none;
}

// The costly texts (sent and received XML) are built only for a receiver that wants them.
void tst_Logging::isLoggingWhatReachesSomeone()
{
    QFETCH(QString, setup);
    QFETCH(KorviLogger::MessageTypes, logged);

    LoggingRoot root;
    LoggingRoot other;
    auto logger = std::make_unique<KorviLogger>();
    QObject plain;
    // In the row with the plain parent the logger is attached to root all the same, but the chain
    // from leaf ends at middle and never gets there.
    auto *middle = new KorviLoggable(setup == u"plain parent" ? &plain : &root);
    auto *leaf = new KorviLoggable(middle);
    QObject receiver;
    // The logger is configured first and attached afterwards. Rows that change it later do so on
    // the attached logger, to see whether the answer follows.
    const auto attach = [&](KorviLogger::LoggingType type, KorviLogger::MessageTypes types) {
        logger->setLoggingType(type);
        logger->setMessageTypes(types);
        root.switchLogger(nullptr, logger.get());
    };
    const KorviLogger::MessageTypes info
        = KorviLogger::InformationMessage | KorviLogger::WarningMessage;
    if (setup == u"nowhere") {
        attach(KorviLogger::NoLogging, KorviLogger::AnyMessage);
    } else if (setup == u"info" || setup == u"plain parent") {
        attach(KorviLogger::StdoutLogging, info);
    } else if (setup == u"combined") {
        attach(KorviLogger::LoggingType(KorviLogger::FileLogging | KorviLogger::StdoutLogging),
               KorviLogger::AnyMessage);
    } else if (setup == u"all" || setup == u"moved") {
        attach(KorviLogger::SignalLogging, KorviLogger::AnyMessage);
    } else if (setup == u"info then all") {
        attach(KorviLogger::SignalLogging, info);
        // Asking before the change matters: an answer remembered from this call would be wrong
        // after the types are widened. The rows that narrow, delete, detach or move ask first for
        // the same reason.
        QVERIFY(!leaf->isLogging(KorviLogger::SentMessage));
        logger->setMessageTypes(KorviLogger::AnyMessage);
    } else if (setup == u"all then info") {
        attach(KorviLogger::SignalLogging, KorviLogger::AnyMessage);
        QVERIFY(leaf->isLogging(KorviLogger::SentMessage));
        logger->setMessageTypes(info);
    } else if (setup == u"deleted") {
        attach(KorviLogger::SignalLogging, KorviLogger::AnyMessage);
        QVERIFY(leaf->isLogging(KorviLogger::SentMessage));
        // The logger is destroyed while still attached, without a call of switchLogger(), so the
        // loggables must notice the loss themselves.
        logger.reset();
    } else if (setup == u"detached") {
        attach(KorviLogger::SignalLogging, KorviLogger::AnyMessage);
        QVERIFY(leaf->isLogging(KorviLogger::SentMessage));
        root.switchLogger(logger.get(), nullptr);
    } else if (setup == u"slot on leaf") {
        QObject::connect(leaf, &KorviLoggable::logMessage, &receiver, [] { });
    } else if (setup == u"slot on top") {
        // This logger accepts nothing, so a positive answer can only come from the slot connected
        // next to it.
        attach(KorviLogger::SignalLogging, KorviLogger::NoMessage);
        QObject::connect(&root, &KorviLoggable::logMessage, &receiver, [] { });
    }
    if (setup == u"moved") {
        QVERIFY(leaf->isLogging(KorviLogger::SentMessage));
        // Moving middle takes leaf along. The new root has no logger, so the answer must change
        // although leaf itself keeps its parent.
        middle->setParent(&other);
    }

    for (const auto type : {KorviLogger::DebugMessage, KorviLogger::InformationMessage,
                            KorviLogger::WarningMessage, KorviLogger::ReceivedMessage,
                            KorviLogger::SentMessage}) {
        // The failure message carries the number of the type, since the row name alone does not
        // tell which pass of the loop went wrong.
        QVERIFY2(leaf->isLogging(type) == logged.testFlag(type), qPrintable(QString::number(type)));
    }
}

void tst_Logging::loggableAcrossThreads()
{
    KorviLogger logger;
    logger.setLoggingType(KorviLogger::SignalLogging);
    QSignalSpy logged(&logger, &KorviLogger::message);

    QThread worker;
    // Created without parent, because an object that has one cannot be moved to another thread.
    auto *loggable = new KorviLoggable;
    loggable->moveToThread(&worker);
    // The default connection type is decided when the signal is emitted: the worker emits while
    // the logger lives in the main thread, so the call is queued and log() runs in the main
    // thread.
    QObject::connect(loggable, &KorviLoggable::logMessage, &logger, &KorviLogger::log);
    // The object must be deleted in its own thread; deleteLater() requested on finished is still
    // carried out as the worker ends.
    QObject::connect(&worker, &QThread::finished, loggable, &QObject::deleteLater);
    worker.start();

    // The functor is queued to the thread of the object given as context, so the signal really is
    // emitted by the worker.
    QMetaObject::invokeMethod(loggable, [loggable] {
        Q_EMIT loggable->logMessage(KorviLogger::InformationMessage, u"from worker"_s);
    });
    // The macro runs the event loop while it waits, which is what delivers the queued call. A
    // plain comparison would find 0.
    QTRY_COMPARE(logged.count(), 1);
    QCOMPARE(logged.at(0).at(1).toString(), u"from worker"_s);
    worker.quit();
    // A QThread must not be destroyed while it runs, so the test waits for its end, for at most 5
    // seconds.
    QVERIFY(worker.wait(5000));
}

// The multiLine column chooses between one element per line and the input's own layout. Besides
// whole stanzas the table covers pieces of a stream, which are not documents by themselves, and
// broken input, for which a readable result is still expected.
void tst_Logging::formatXml_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QString() << true << QString();
    QTest::newRow("stream header")
        << u"<stream:stream xmlns='jabber:client' "
           u"xmlns:stream='http://etherx.jabber.org/streams' to='example.org' version='1.0'>"_s
        << true
        << u"<stream:stream xmlns=\"jabber:client\" "
           u"xmlns:stream=\"http://etherx.jabber.org/streams\" to=\"example.org\" "
           u"version=\"1.0\">"_s;
    // A closing tag alone has no start tag to match, yet it must come out as a tag and not as an
    // error. The rows after it vary the blanks and a preceding declaration.
    QTest::newRow("stream closing tag") << u"</stream:stream>"_s << true << u"</stream:stream>"_s;
    QTest::newRow("stream closing tag with blanks")
        << u" \n</stream:stream>\t"_s << true << u"</stream:stream>"_s;
    QTest::newRow("closing tag with blanks inside")
        << u"</ stream:stream >"_s << true << u"</stream:stream>"_s;
    QTest::newRow("closing tag after declaration")
        << u"<?xml version='1.0'?> </stream:stream>"_s << true
        << u"<?xml version='1.0'?>\n</stream:stream>"_s;
    QTest::newRow("closing tag after declaration, one line")
        << u"<?xml version='1.0'?></stream:stream>"_s << false
        << u"<?xml version='1.0'?></stream:stream>"_s;
    QTest::newRow("message with body")
        << u"<message to='a@b' type='chat'><body>Hi there</body></message>"_s << true
        << u"<message to=\"a@b\" type=\"chat\">\n  <body>Hi there</body>\n</message>"_s;
    QTest::newRow("empty element with end tag")
        << u"<iq id='1'><query xmlns='jabber:iq:roster'></query></iq>"_s << true
        << u"<iq id=\"1\">\n  <query xmlns=\"jabber:iq:roster\"/>\n</iq>"_s;
    QTest::newRow("two stanzas") << u"<a/> <b><c/></b>"_s << true << u"<a/>\n<b>\n  <c/>\n</b>"_s;
    // Text outside of elements is dropped, whereas input that is no XML from the start, in the
    // next row, is returned unchanged.
    QTest::newRow("text only") << u"just words"_s << true << QString();
    QTest::newRow("not xml") << u"<<< >>>"_s << true << u"<<< >>>"_s;
    // A raw line feed in an attribute would be read back as a blank, so it stays a character
    // reference, as do tab and carriage return. Values are written in double quotes, so a quote
    // inside becomes &quot;, while ">" may stand as it is.
    QTest::newRow("attribute with line feed")
        << u"<a v='x&#10;y\"' w=\"&lt;&gt;&amp;&#9;&#13;\"/>"_s << true
        << u"<a v=\"x&#10;y&quot;\" w=\"&lt;>&amp;&#9;&#13;\"/>"_s;
    QTest::newRow("text with markup characters")
        << u"<body>1 &lt; 2 &amp;&amp; 3 &gt; 2</body>"_s << true
        << u"<body>1 &lt; 2 &amp;&amp; 3 &gt; 2</body>"_s;
    // An element holding nothing but text stays on one line with its tags, because added line
    // breaks or indentation would become part of the text.
    QTest::newRow("text keeps inner white space")
        << u"<body>  two\n lines </body>"_s << true << u"<body>  two\n lines </body>"_s;
    QTest::newRow("one line keeps white space between elements")
        << u"<a>\n  <b>x</b>\n</a>"_s << false << u"<a>\n  <b>x</b>\n</a>"_s;
    QTest::newRow("one line without white space")
        << u"<a><b>x</b><c/></a>"_s << false << u"<a><b>x</b><c/></a>"_s;
    QTest::newRow("multi-line drops white space between elements")
        << u"<a>\n    <b>x</b>\n</a>"_s << true << u"<a>\n  <b>x</b>\n</a>"_s;
    // A line break goes before a child element and before the closing tag of a parent that has
    // children, but not before text that follows a child.
    QTest::newRow("mixed content")
        << u"<p>one<b>two</b>three</p>"_s << true << u"<p>one\n  <b>two</b>three\n</p>"_s;
    QTest::newRow("comment and processing instruction")
        << u"<a><!-- note --><?target data?><?bare?></a>"_s << true
        << u"<a>\n  <!-- note -->\n  <?target data?>\n  <?bare?>\n</a>"_s;
    // The declaration is copied as it stands, with its single quotes, unlike attributes, which are
    // rewritten with double quotes.
    QTest::newRow("declaration before stanza")
        << u"<?xml version='1.0' encoding='UTF-8'?>\n<a/>"_s << true
        << u"<?xml version='1.0' encoding='UTF-8'?>\n<a/>"_s;
    QTest::newRow("prefixed names and xml:lang")
        << u"<db:result xmlns:db='jabber:server:dialback' xml:lang='en' "
           u"from='a' to='b'>key</db:result>"_s
        << true
        << u"<db:result xmlns:db=\"jabber:server:dialback\" xml:lang=\"en\" from=\"a\" "
           u"to=\"b\">key</db:result>"_s;
    // The prefix is accepted without a declaration, and none is added to the output, which would
    // otherwise show something that was never sent.
    QTest::newRow("stream prefix known without declaration")
        << u"<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>"_s
        << true
        << u"<stream:features>\n  <bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>\n"
           u"</stream:features>"_s;
    // The header is left open in the output too; what follows is indented one level as its
    // content.
    QTest::newRow("header followed by features")
        << u"<stream:stream xmlns='jabber:client'><stream:features><a/></stream:features>"_s << true
        << u"<stream:stream xmlns=\"jabber:client\">\n  <stream:features>\n    <a/>\n  "
           u"</stream:features>"_s;
    // The mismatched closing tag stops the output. What was read before is kept, and the open
    // elements are not closed, so the place of the error can be seen.
    QTest::newRow("broken after an element opened")
        << u"<message><body>hi</message>"_s << true << u"<message>\n  <body>hi"_s;
    QTest::newRow("broken inside a start tag keeps what was read")
        << u"<a><b x='1' <c/></a>"_s << true << u"<a>"_s;
    QTest::newRow("cdata") << u"<a><![CDATA[x < y]]></a>"_s << true << u"<a>x &lt; y</a>"_s;
    QTest::newRow("unknown prefix") << u"<foo:bar/>"_s << true << u"<foo:bar/>"_s;
}

void tst_Logging::formatXml()
{
    QFETCH(QString, input);
    QFETCH(bool, multiLine);
    QFETCH(QString, expected);

    // The third argument is the number of blanks per level, the last one turns colour on.
    QCOMPARE(Korvi::formatXmlForDebug(input, multiLine, 2, false), expected);
    // Colour only adds escape sequences.
    QCOMPARE(stripAnsi(Korvi::formatXmlForDebug(input, multiLine, 2, true)), expected);
}

void tst_Logging::formatXmlColors()
{
    // One input brings together the cases that are coloured differently: a declaration, a prefixed
    // name, a namespace declaration, a prefixed and a plain attribute, text and a comment.
    const QString input
        = u"<?xml version='1.0'?><stream:features xmlns:stream='http://etherx.jabber.org/streams'>"
          u"<c xml:lang='en' v='1'>t<!--x--></c></stream:features>"_s;
    // Each helper closes its piece with a reset, so neighbouring pieces never run into each other
    // and blanks, line breaks and text stay uncoloured.
    const auto grey = [](const QString &s) { return esc + u"[90m"_s + s + esc + u"[0m"_s; };
    const auto blue = [](const QString &s) { return esc + u"[34m"_s + s + esc + u"[0m"_s; };
    const auto magenta = [](const QString &s) { return esc + u"[35m"_s + s + esc + u"[0m"_s; };
    const auto cyan = [](const QString &s) { return esc + u"[36m"_s + s + esc + u"[0m"_s; };
    const auto green = [](const QString &s) { return esc + u"[32m"_s + s + esc + u"[0m"_s; };

    // A prefix is separated from its name in elements and in xml:lang, with the colon coloured as
    // punctuation. The declaration xmlns:stream is treated as one name instead. Quotes belong to
    // the value.
    const QString expected = grey(u"<?xml version='1.0'?>"_s) + u"\n"_s + grey(u"<"_s)
        + magenta(u"stream"_s) + grey(u":"_s) + blue(u"features"_s) + u" "_s
        + cyan(u"xmlns:stream"_s) + grey(u"="_s) + green(u"\"http://etherx.jabber.org/streams\""_s)
        + grey(u">"_s) + u"\n  "_s + grey(u"<"_s) + blue(u"c"_s) + u" "_s + magenta(u"xml"_s)
        + grey(u":"_s) + cyan(u"lang"_s) + grey(u"="_s) + green(u"\"en\""_s) + u" "_s + cyan(u"v"_s)
        + grey(u"="_s) + green(u"\"1\""_s) + grey(u">"_s) + u"t\n    "_s + grey(u"<!--x-->"_s)
        + u"\n  "_s + grey(u"</"_s) + blue(u"c"_s) + grey(u">"_s) + u"\n"_s + grey(u"</"_s)
        + magenta(u"stream"_s) + grey(u":"_s) + blue(u"features"_s) + grey(u">"_s);
    QCOMPARE(Korvi::formatXmlForDebug(input, true, 2, true), expected);

    QCOMPARE(Korvi::formatXmlForDebug(u"</stream:stream>"_s, true, 2, true),
             grey(u"</"_s) + magenta(u"stream"_s) + grey(u":"_s) + blue(u"stream"_s)
                 + grey(u">"_s));
}

// Sorting by name gives the order of the session, as the file names start with a two-digit number.
// A missing directory gives an empty list.
static QStringList sessionFiles()
{
    QDir dir(KorviTest::dataPath(u"logging/session"_s));
    return dir.entryList({u"*.xml"_s}, QDir::Files, QDir::Name);
}

void tst_Logging::formatXmlRecordedSession_data()
{
    QTest::addColumn<QString>("file");
    const auto files = sessionFiles();
    // Without this check a missing or empty directory would leave the table without rows and the
    // session untested.
    QVERIFY(!files.isEmpty());
    for (const auto &file : files) {
        QTest::newRow(qPrintable(file)) << file;
    }
}

// Every chunk of a recorded client session, formatted, still describes the same XML.
void tst_Logging::formatXmlRecordedSession()
{
    QFETCH(QString, file);
    const QString input = readFile(KorviTest::dataPath(u"logging/session/"_s + file));
    QVERIFY(!input.isEmpty());

    const QString formatted = Korvi::formatXmlForDebug(input, true, 2, false);
    QCOMPARE(stripAnsi(Korvi::formatXmlForDebug(input, true, 2, true)), formatted);
    // On one line the formatter must not introduce line breaks, nor lose those contained in the
    // input.
    QCOMPARE(Korvi::formatXmlForDebug(input, false, 0, false).contains(u'\n'),
             input.contains(u'\n'));

    // A closing tag alone cannot be parsed as a tree, and its formatted form equals the input, so
    // it would fail the checks that follow.
    if (input.trimmed() == u"</stream:stream>") {
        QCOMPARE(formatted, u"</stream:stream>"_s);
        return;
    }
    // Input that cannot be read may come back unchanged, and the tree comparison would then pass
    // without anything having been formatted.
    QVERIFY(formatted != input);

    // The declaration stays in front, on a line of its own.
    QString content = input;
    QString formattedContent = formatted;
    if (input.startsWith(u"<?xml")) {
        // The 2 covers the closing "?>". For <?xml version='1.0'?> the marker is found at 19, so
        // the declaration is 21 characters long; the input continues at 21 and the formatted text,
        // which has a line feed in between, at 22. It has to be cut off because the tree
        // comparison wraps the content in an element, where a declaration is not allowed.
        const auto declarationEnd = input.indexOf(u"?>") + 2;
        QCOMPARE(formatted.left(declarationEnd + 1), input.left(declarationEnd) + u"\n"_s);
        content = input.mid(declarationEnd);
        formattedContent = formatted.mid(declarationEnd + 1);
    }
    // A stream header is left open; close it on both sides to compare the trees.
    if (content.contains(u"<stream:stream")) {
        content += u"</stream:stream>";
        formattedContent += u"</stream:stream>";
    }
    const QString expectedTree = canonicalStreamContent(content);
    // Rules out that both sides are equal merely because neither could be parsed.
    QVERIFY(expectedTree != u"(not well-formed)");
    QCOMPARE(canonicalStreamContent(formattedContent), expectedTree);
}

// The tree comparison ignores layout and attribute order; these rows pin both down for a few
// typical chunks.
void tst_Logging::formatXmlRecordedSessionGolden_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");

    QTest::newRow("client stream header")
        << u"01-sent.xml"_s
        << u"<?xml version='1.0'?>\n<stream:stream xmlns=\"jabber:client\" "
           u"xmlns:stream=\"http://etherx.jabber.org/streams\" to=\"localhost\" version=\"1.0\" "
           u"xml:lang=\"en\">"_s;
    QTest::newRow("server header and features")
        << u"02-received.xml"_s
        << u"<?xml version='1.0'?>\n<stream:stream xmlns=\"jabber:client\" "
           u"xmlns:stream=\"http://etherx.jabber.org/streams\" xml:lang=\"en\" "
           u"id=\"a47f5893-ed78-45c9-866f-332aceb909a4\" version=\"1.0\" from=\"localhost\">\n"
           u"  <stream:features>\n"
           u"    <mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">\n"
           u"      <mechanism>SCRAM-SHA-256</mechanism>\n"
           u"      <mechanism>SCRAM-SHA-1</mechanism>\n"
           u"      <mechanism>PLAIN</mechanism>\n"
           u"    </mechanisms>\n"
           u"  </stream:features>"_s;
    // The line feed inside the body is kept without indentation, and quotes are left alone in
    // text, while "<" and "&" stay escaped.
    QTest::newRow("message with line feed in body")
        << u"14-received.xml"_s
        << u"<message to=\"alice@localhost/korvi\" type=\"chat\" from=\"alice@localhost/korvi\" "
           u"id=\"m1\" xml:lang=\"en\">\n"
           u"  <body>Hello,\nworld! &lt;3 &amp; \"quotes\"</body>\n"
           u"  <active xmlns=\"http://jabber.org/protocol/chatstates\"/>\n"
           u"</message>"_s;
    QTest::newRow("stanza error")
        << u"20-received.xml"_s
        << u"<iq to=\"alice@localhost/korvi\" from=\"localhost\" type=\"error\" id=\"bad1\">\n"
           u"  <error type=\"cancel\">\n"
           u"    <service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>\n"
           u"  </error>\n"
           u"</iq>"_s;
    QTest::newRow("server closing tag") << u"22-received.xml"_s << u"</stream:stream>"_s;
}

void tst_Logging::formatXmlRecordedSessionGolden()
{
    QFETCH(QString, file);
    QFETCH(QString, expected);
    const QString input = readFile(KorviTest::dataPath(u"logging/session/"_s + file));
    QCOMPARE(Korvi::formatXmlForDebug(input, true, 2, false), expected);
}

void tst_Logging::formatXmlHostileInput_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("maxOutputSize");

    // With 2 blanks per level and no bound, the start tags alone would be indented by 2 * (0 + 1 +
    // ... + 4999) = 24,995,000 blanks, far beyond the 2,000,000 characters that depth * 400
    // allows.
    constexpr int depth = 5000;
    QString deep;
    for (int i = 0; i < depth; ++i) {
        deep += u"<a>";
    }
    deep += u"x";
    for (int i = 0; i < depth; ++i) {
        deep += u"</a>";
    }
    // Indentation is bounded, so the output stays proportional to the input.
    QTest::newRow("deep nesting") << deep << depth * 400;
    QString open;
    for (int i = 0; i < depth; ++i) {
        open += u"<a>";
    }
    QTest::newRow("deep nesting left open") << open << depth * 400;
    // One entity refers to another several times, which is how a small input can grow large; the
    // limit of 200 bounds what may come of it.
    QTest::newRow("entity definitions")
        << u"<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">]><a>&y;</a>"_s
        << 200;
    // The literal operator passes on the length, so the nul character is part of the input and
    // does not end it.
    QTest::newRow("nul and control characters") << u"<a>\u0001\u0000</a>"_s << 100;
    QTest::newRow("pseudo root closed in the input")
        << u"</__korvi_root__><evil/><__korvi_root__>"_s << 100;
}

// No particular text is expected for such input. What counts is that the formatter returns at all,
// even at great depth, and that the size stays within the limit, with the escape sequences for
// colour included.
void tst_Logging::formatXmlHostileInput()
{
    QFETCH(QString, input);
    QFETCH(int, maxOutputSize);
    const QString output = Korvi::formatXmlForDebug(input, true, 2, true);
    QVERIFY2(output.size() <= maxOutputSize, qPrintable(QString::number(output.size())));
}

// Starts a QCoreApplication, which supplies the event loop for the test across threads but needs
// no display.
QTEST_GUILESS_MAIN(tst_Logging)
#include "tst_logging.moc"
