// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QObject>
#include <QScopedPointer>

class KorviLoggerPrivate;

// Collects the log messages, gauges and counters that loggables report, filters the messages by
// type and writes them to a file, to standard output or out through the message() signal. Lines
// are stamped with the local time and the message type; sent and received XML can be
// pretty-printed and coloured.
//
// The logger runs on the thread it lives on; loggables on other threads reach it through queued
// connections. Its slots (log(), setGauge(), updateCounter()) are what the loggables' log signals
// are for: a slot connected to those signals instead of the logger's must not delete the object
// that logs (KorviLoggable).
class KORVICORE_EXPORT KorviLogger : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString logFilePath READ logFilePath WRITE setLogFilePath NOTIFY logFilePathChanged)
    Q_PROPERTY(
        LoggingType loggingType READ loggingType WRITE setLoggingType NOTIFY loggingTypeChanged)
    Q_PROPERTY(MessageTypes messageTypes READ messageTypes WRITE setMessageTypes NOTIFY
                   messageTypesChanged)
    Q_PROPERTY(bool prettyXml READ prettyXml WRITE setPrettyXml NOTIFY prettyXmlChanged)
    Q_PROPERTY(ColorMode colorMode READ colorMode WRITE setColorMode NOTIFY colorModeChanged)

public:
    // Where messages go. Combinations of several values write nothing.
    enum LoggingType {
        NoLogging = 0,
        FileLogging = 1,
        StdoutLogging = 2,
        SignalLogging = 4,
    };
    Q_ENUM(LoggingType)

    enum MessageType {
        NoMessage = 0,
        DebugMessage = 1,
        InformationMessage = 2,
        WarningMessage = 4,
        ReceivedMessage = 8,
        SentMessage = 16,
        AnyMessage = 31,
    };
    Q_DECLARE_FLAGS(MessageTypes, MessageType)
    Q_FLAG(MessageTypes)

    // Whether pretty-printed XML is coloured. ColorAuto colours only when writing to standard
    // output and standard output is a terminal.
    enum ColorMode {
        ColorOff = 0,
        ColorOn = 1,
        ColorAuto = 2,
    };
    Q_ENUM(ColorMode)

    explicit KorviLogger(QObject *parent = nullptr);
    ~KorviLogger() override;

    // The process-wide default logger, created on the first call and kept for the life of the
    // process. Safe to call from any thread.
    static KorviLogger *getLogger();

    // Path of the log file used with FileLogging; "KorviClientLog.log" in the working directory
    // by default. Changing it closes the open file; the next message opens the new one.
    QString logFilePath() const;
    void setLogFilePath(const QString &path);

    // Default: NoLogging. Changing it closes the open log file.
    LoggingType loggingType() const;
    void setLoggingType(LoggingType type);

    // The accepted message types; default: AnyMessage.
    MessageTypes messageTypes() const;
    void setMessageTypes(MessageTypes types);

    // Pretty-print sent and received XML; default: off.
    bool prettyXml() const;
    void setPrettyXml(bool enabled);

    // Default: ColorAuto. Colour is only ever used while prettyXml is on.
    ColorMode colorMode() const;
    void setColorMode(ColorMode mode);

    // Sets prettyXml; enabling it also resets the colour mode to ColorAuto.
    void enablePrettyXml(bool enabled = true);

public Q_SLOTS:
    // Records a gauge. Does nothing here; subclasses record gauges.
    virtual void setGauge(const QString &gauge, double value);
    // Records a counter change. Does nothing here; subclasses record counters.
    virtual void updateCounter(const QString &counter, qint64 amount);

    // Filters the message by type and writes it to the configured output.
    void log(KorviLogger::MessageType type, const QString &text);

    // Closes the log file; the next message opens it again, appending. Lets an outside tool
    // rotate the file.
    void reopen();

Q_SIGNALS:
    void loggingTypeChanged();
    void logFilePathChanged();
    void messageTypesChanged();
    void prettyXmlChanged();
    void colorModeChanged();

    // With SignalLogging: the message text, without time stamp or type.
    void message(KorviLogger::MessageType type, const QString &text);

private:
    friend class KorviLoggable;
    // The message types this logger writes somewhere (none while it writes nowhere); safe from
    // any thread.
    MessageTypes writtenTypes() const;

    QScopedPointer<KorviLoggerPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KorviLogger::MessageTypes)
