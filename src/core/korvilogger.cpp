// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvilogger.h"

#include "korvilifeguard_p.h"
#include "korviloggable_p.h"
#include "korvixmlformatting.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Terminal escape sequences: the reset ends both reverse video and colour, so each coloured part
// of a line closes with it.
constexpr QStringView escReset = u"\x1b[0m";
constexpr QStringView escReverse = u"\x1b[7m";
constexpr QStringView escTimeStamp = u"\x1b[90m";
// Wide enough for the longest name, RECEIVED with 8 letters; shorter names are padded on the left,
// so INFO gets 4 spaces.
constexpr qsizetype typeFieldWidth = 8;
constexpr qsizetype markerLength = 44;

// NoMessage and combined types have no name; formatLine() then leaves the whole field blank.
QStringView typeName(KorviLogger::MessageType type)
{
    switch (type) {
    case KorviLogger::DebugMessage:
        return u"DEBUG";
    case KorviLogger::InformationMessage:
        return u"INFO";
    case KorviLogger::WarningMessage:
        return u"WARNING";
    case KorviLogger::ReceivedMessage:
        return u"RECEIVED";
    case KorviLogger::SentMessage:
        return u"SENT";
    default:
        return {};
    }
}

QStringView typeColor(KorviLogger::MessageType type)
{
    switch (type) {
    case KorviLogger::DebugMessage:
        return u"\x1b[90m";
    case KorviLogger::InformationMessage:
        return u"\x1b[32m";
    case KorviLogger::WarningMessage:
        return u"\x1b[33m";
    case KorviLogger::ReceivedMessage:
        return u"\x1b[94m";
    case KorviLogger::SentMessage:
        return u"\x1b[95m";
    default:
        return {};
    }
}

// Returns the line without a final newline, which the writers add. Sent and received data starts
// on a line of its own below the marker; other text follows the type name directly.
QString formatLine(KorviLogger::MessageType type, const QString &text, bool color)
{
    const auto name = typeName(type);
    const bool isData = type == KorviLogger::SentMessage || type == KorviLogger::ReceivedMessage;
    const auto timeStamp = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);

    QString line;
    // An uncoloured prefix needs at most 74 characters: 19 for the time, 8 for the name, 44 for
    // the marker and 3 separators. Escape sequences can exceed the reserve, and the string then
    // grows.
    line.reserve(text.size() + 80);

    if (color) {
        line += escTimeStamp;
        line += timeStamp;
        line += escReset;
    } else {
        line += timeStamp;
    }
    line += u' ';

    // The padding comes before reverse video is switched on, so the coloured box covers just the
    // name and a space on either side.
    line += QString(qMax<qsizetype>(typeFieldWidth - name.size(), 0), u' ');
    if (color) {
        line += escReverse;
        line += typeColor(type);
        line += u' ';
        line += name;
        line += u' ';
        line += escReset;
    } else {
        line += name;
    }

    if (isData) {
        const QString marker(markerLength, type == KorviLogger::SentMessage ? u'>' : u'<');
        line += u' ';
        if (color) {
            line += typeColor(type);
            line += marker;
            line += escReset;
        } else {
            line += marker;
        }
        line += u'\n';
    } else {
        line += u' ';
    }

    line += text;
    return line;
}

} // namespace

class KorviLoggerPrivate
{
public:
    KorviLogger::LoggingType loggingType = KorviLogger::NoLogging;
    QString logFilePath = u"KorviClientLog.log"_s;
    KorviLogger::MessageTypes messageTypes = KorviLogger::AnyMessage;
    bool prettyXml = false;
    KorviLogger::ColorMode colorMode = KorviLogger::ColorAuto;
    // What the logger writes, for loggables on any thread to ask (writtenTypes()).
    std::atomic<int> written {0};

    // Must run after each change of loggingType or messageTypes, because isLogging() learns of
    // them through this value. It is stored before the notice goes out, so that a loggable looking
    // again finds the new one.
    void updateWritten()
    {
        // Compared by exact value, like the switch in log(): FileLogging and StdoutLogging
        // combined give 3, which matches none and counts as writing nothing.
        const bool writes = loggingType == KorviLogger::FileLogging
            || loggingType == KorviLogger::StdoutLogging
            || loggingType == KorviLogger::SignalLogging;
        written = writes ? int(messageTypes) : int(KorviLogger::NoMessage);
        Korvi::Private::logReceiversChanged();
    }

    // Guards the open file and the writing, so that direct calls from several threads do not
    // interleave.
    QMutex outputMutex;
    // Null while no file is open; writeToFile() opens it on demand.
    std::unique_ptr<QFile> logFile;
    // Set after a failed open, so that one warning is given per path instead of one per message.
    bool openFailed = false;

    // Takes outputMutex itself, so it must not be called with the lock held. Clearing openFailed
    // lets the next message try to open the file again.
    void closeFile()
    {
        QMutexLocker locker(&outputMutex);
        logFile.reset();
        openFailed = false;
    }

    bool useColor() const
    {
        if (!prettyXml) {
            return false;
        }
        switch (colorMode) {
        case KorviLogger::ColorOn:
            return true;
        case KorviLogger::ColorAuto:
            // Output redirected to a file or pipe is not a terminal and stays free of escape
            // sequences.
            return loggingType == KorviLogger::StdoutLogging && isatty(STDOUT_FILENO);
        default:
            return false;
        }
    }

    void writeToFile(const QString &line);
};

void KorviLoggerPrivate::writeToFile(const QString &line)
{
    // Held from the check to the flush, so that two threads cannot both open the file.
    QMutexLocker locker(&outputMutex);
    if (!logFile) {
        // Messages are dropped after a failed open until closeFile() resets the flag, through a
        // new path, a new logging type or reopen().
        if (openFailed) {
            return;
        }
        auto file = std::make_unique<QFile>(logFilePath);
        // The log holds whole conversations: a new file is readable by its owner only.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            openFailed = true;
            qWarning("[Korvi] KorviLogger: cannot open log file %s: %s",
                     qUtf8Printable(logFilePath), qUtf8Printable(file->errorString()));
            return;
        }
        logFile = std::move(file);
    }
    QTextStream stream(logFile.get());
    stream << line << u'\n';
    stream.flush();
}

KorviLogger::KorviLogger(QObject *parent)
    : QObject(parent)
    , d(new KorviLoggerPrivate)
{
    // Queued connections copy their arguments by registered type, which messages from loggables on
    // other threads depend on.
    qRegisterMetaType<KorviLogger::MessageType>("KorviLogger::MessageType");
}

KorviLogger::~KorviLogger()
{
    Korvi::Private::logReceiversChanged();
}

KorviLogger::MessageTypes KorviLogger::writtenTypes() const
{
    // Relaxed order is enough, as no other data is read on the strength of this value.
    return MessageTypes(d->written.load(std::memory_order_relaxed));
}

KorviLogger *KorviLogger::getLogger()
{
    // Initialisation of a function-local static is thread-safe.
    static KorviLogger *const logger = new KorviLogger();
    return logger;
}

QString KorviLogger::logFilePath() const
{
    return d->logFilePath;
}

void KorviLogger::setLogFilePath(const QString &path)
{
    if (d->logFilePath == path) {
        return;
    }
    d->logFilePath = path;
    // Comes after the path is stored, so that whichever message reopens the file uses the new
    // path.
    d->closeFile();
    Q_EMIT logFilePathChanged();
}

KorviLogger::LoggingType KorviLogger::loggingType() const
{
    return d->loggingType;
}

void KorviLogger::setLoggingType(LoggingType type)
{
    if (d->loggingType == type) {
        return;
    }
    d->loggingType = type;
    d->closeFile();
    d->updateWritten();
    Q_EMIT loggingTypeChanged();
}

KorviLogger::MessageTypes KorviLogger::messageTypes() const
{
    return d->messageTypes;
}

void KorviLogger::setMessageTypes(MessageTypes types)
{
    if (d->messageTypes == types) {
        return;
    }
    // The open file is kept, since the types only decide what gets written to it.
    d->messageTypes = types;
    d->updateWritten();
    Q_EMIT messageTypesChanged();
}

bool KorviLogger::prettyXml() const
{
    return d->prettyXml;
}

void KorviLogger::setPrettyXml(bool enabled)
{
    if (d->prettyXml == enabled) {
        return;
    }
    d->prettyXml = enabled;
    Q_EMIT prettyXmlChanged();
}

KorviLogger::ColorMode KorviLogger::colorMode() const
{
    return d->colorMode;
}

void KorviLogger::setColorMode(ColorMode mode)
{
    if (d->colorMode == mode) {
        return;
    }
    d->colorMode = mode;
    Q_EMIT colorModeChanged();
}

void KorviLogger::enablePrettyXml(bool enabled)
{
    // A slot of prettyXmlChanged() may delete the logger, so the guard is checked before the
    // object is used again.
    const Korvi::Private::LifeGuard alive(this);
    setPrettyXml(enabled);
    if (!alive) {
        return;
    }
    if (enabled) {
        setColorMode(ColorAuto);
    }
}

void KorviLogger::setGauge(const QString &, double) { }

void KorviLogger::updateCounter(const QString &, qint64) { }

void KorviLogger::log(KorviLogger::MessageType type, const QString &text)
{
    // A message passes when all its bits are accepted. With accepted types 7, a warning (4) passes
    // and a sent message (16) does not. NoMessage has no bits and would match any filter, so it
    // passes only when the filter is NoMessage too.
    const auto accepted = d->messageTypes;
    const bool passes
        = type == NoMessage ? accepted == NoMessage : (accepted & type) == MessageTypes(type);
    if (!passes) {
        return;
    }

    const bool color = d->useColor();

    QString content = text;
    if (d->prettyXml && (type == SentMessage || type == ReceivedMessage) && !text.isEmpty()) {
        content = Korvi::formatXmlForDebug(text, true, 2, color);
    }

    switch (d->loggingType) {
    case SignalLogging:
        Q_EMIT message(type, content);
        break;
    case StdoutLogging: {
        // The bytes are built before locking, so the lock covers only the output: text, newline
        // and flush together form one uninterrupted line.
        const QByteArray bytes = formatLine(type, content, color).toLocal8Bit();
        QMutexLocker locker(&d->outputMutex);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        break;
    }
    case FileLogging:
        d->writeToFile(formatLine(type, content, false));
        break;
    default:
        // NoLogging, and combinations of several types, which write nothing.
        break;
    }
}

void KorviLogger::reopen()
{
    // An open file handle follows a renamed file; closing it makes the next message create a new
    // file at the configured path.
    d->closeFile();
}
