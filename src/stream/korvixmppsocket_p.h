// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The transport under every XMPP stream: a QSslSocket plus the incremental stream reader that turns
// received bytes into the stream header, one DOM element per top-level child and the stream end.

#include "korvidescriptorsocket_p.h"
#include "korviglobal.h"
#include "korviloggable.h"
#include "korvimarkupscanner_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamerror.h"
#include "korviutf8validator_p.h"

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QDomDocument>
#include <QDomElement>
#include <QHostAddress>
#include <QElapsedTimer>
#include <QList>
#include <QSslError>
#include <QString>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

class QSslSocket;
class QTimer;
class QTimerEvent;

namespace Korvi::Private {

// Writing to a stream without knowing the socket under it.
class KORVICORE_EXPORT SendDataInterface
{
public:
    // True when all bytes were handed to the connection.
    virtual bool sendData(const QByteArray &data) = 0;
    // Both in one write, e.g. a stanza and the acknowledgement request that follows it; a log
    // shows them apart.
    virtual bool sendDataPair(const QByteArray &first, const QByteArray &second)
    {
        return sendData(first + second);
    }

protected:
    ~SendDataInterface() = default;
};

// One address to connect to.
struct ServerAddress
{
    enum ConnectionType {
        // Plain TCP; TLS may be negotiated later with STARTTLS.
        Tcp,
        // TLS from the first byte.
        Tls,
    };

    ConnectionType type = Tcp;
    QString host;
    quint16 port = 0;
};

// What the DOM readers share, so that each stanza costs as few allocations as Qt allows: the
// document every element is made in (a document of its own per stanza costs several allocations
// to make and to free), and the strings that recur in every stanza (names, namespaces, short
// attribute values). Both are held once per thread, so that each DOM node shares them instead of
// holding a copy, and an idle stream holds neither.
class KORVICORE_EXPORT DomReaderCache
{
public:
    // The document of this thread; it outlives every stream of the thread.
    static QDomDocument &document();
    // The text as a string, shared with earlier calls for the same short text; null only for a
    // null text.
    static QString string(QStringView text);
};

// Builds one top-level element token by token, across as many reads as it takes. The element has
// no parent; it belongs to the thread's document (DomReaderCache).
class KORVICORE_EXPORT DomReader
{
public:
    struct Unfinished
    { };
    enum ErrorType {
        InvalidState,
        NotWellFormed,
        UnsupportedXmlFeature,
        // The element grew beyond the configured size or nesting depth.
        PolicyViolation,
    };
    struct Error
    {
        ErrorType type;
        QString text;
    };
    using Result = std::variant<QDomElement, Unfinished, Error>;

    // `startOffset` is the stream position of the element's first character; the element may span
    // at most `maximumSize` characters and `maximumDepth` levels.
    DomReader(qint64 startOffset = 0, qint64 maximumSize = std::numeric_limits<qint64>::max(),
              int maximumDepth = std::numeric_limits<int>::max());
    ~DomReader();
    DomReader(DomReader &&) noexcept;

    // Continues from the reader's current token until the element is complete, the data runs out
    // or an error is found.
    Result process(QXmlStreamReader &reader);

private:
    QDomElement root;
    QDomElement current;
    int depth = 0;
    qint64 startOffset;
    qint64 maximumSize;
    int maximumDepth;
};

// The logged copy of stream data with credentials (SASL and SASL 2 payloads, FAST tokens,
// non-SASL passwords and digests, dialback keys) replaced by a placeholder.
KORVICORE_EXPORT QString maskCredentials(const QString &xml);

// What the stream on top of a socket is told, as direct calls, before the matching signals are
// emitted: a server holds thousands of streams, and every signal connection costs memory per
// stream.
class KORVICORE_EXPORT XmppSocketHandler
{
public:
    virtual void socketReadyRead() = 0;
    virtual void socketStarted() = 0;
    virtual void socketStanzaReceived(const QDomElement &element) = 0;
    virtual void socketStreamReceived(const StreamOpen &header) = 0;
    virtual void socketStreamClosed() = 0;
    virtual void socketDisconnected() = 0;

protected:
    ~XmppSocketHandler() = default;
};

class KORVICORE_EXPORT XmppSocket : public KorviLoggable,
                                    public SendDataInterface,
                                    private DescriptorSocketReceiver
{
    Q_OBJECT

public:
    using ErrorCondition = std::variant<Korvi::StreamError, QAbstractSocket::SocketError>;

    static constexpr qint64 DefaultMaximumElementSize = 1024 * 1024;
    static constexpr int DefaultMaximumDepth = 256;
    // The largest piece of text the XML reader is given at once.
    static constexpr qsizetype ReaderPiece = 2048;
    static constexpr int DefaultMaximumAttributes = MarkupScanner::DefaultMaximumAttributes;
    static constexpr int DefaultMaximumNamespaceDeclarations
        = MarkupScanner::DefaultMaximumNamespaceDeclarations;

    explicit XmppSocket(QObject *parent);
    // Adopts an already connected socket (the server side).
    XmppSocket(QSslSocket *socket, QObject *parent);
    ~XmppSocket() override;

    QSslSocket *internalSocket() const { return m_socket; }
    // Replaces the socket; the old one is disconnected from this object and deleted later.
    void setSocket(QSslSocket *socket);
    // Starts the next connection attempt on a fresh socket.
    void resetInternalSocket();

    // Moves an adopted, unencrypted server-side connection off its QSslSocket onto a socket that
    // keeps no buffers while idle (with server-side TLS of its own), and drops the XML reader
    // between stanzas; the QSslSocket is deleted later and internalSocket() is null from then on.
    // False, with nothing changed, when the connection cannot move (it is encrypted already, or its
    // key cannot be exported).
    bool takeOverConnection();

    // Whether the XML reader is dropped whenever the stream is between stanzas, to be made again
    // from the stream header with the next data: far less memory for an idle stream, a little
    // more work per read. Off unless the connection was taken over.
    void setReleaseIdleReader(bool release) { m_releaseIdleReader = release; }
    // Whether an XML reader exists right now.
    bool holdsReader() const { return m_reader.has_value(); }

    // Whether the text of an element that is still arriving stays buffered although nobody logs
    // received data: an owner that passes units on as they came needs it. Off by default.
    void setKeepUnitText(bool keep) { m_keepUnitText = keep; }

    // Told of what the signals below report, before they are emitted.
    void setHandler(XmppSocketHandler *handler) { m_handler = handler; }

    bool isConnected() const;
    bool isEncrypted() const;
    // Unencrypted, with a certificate and a private key to start server-side TLS with.
    bool canStartServerEncryption() const;
    // Starts server-side TLS once what was written so far (the STARTTLS answer) has been sent;
    // started() follows the handshake.
    void startServerEncryption();
    // The peer's address and port ("127.0.0.1 5269"), or "<unknown>" without a connection.
    QString peerDescription() const;
    // The peer's address; null without a connection.
    QHostAddress peerAddress() const;
    void connectToHost(const ServerAddress &address);
    bool sendData(const QByteArray &data) override;
    bool sendDataPair(const QByteArray &first, const QByteArray &second) override;
    // Sends the closing tag when connected and disconnects; nothing received afterwards is parsed.
    void disconnectFromHost();
    // Ends the stream as RFC 6120 4.4 asks of the side that closes: sends the closing tag, goes
    // on reading (and reporting) until the peer's closing tag, then disconnects; without it, it
    // disconnects after streamCloseTimeout() all the same. Nothing more is written after the
    // closing tag. At once like disconnectFromHost() when the peer has closed its stream already
    // or there is no connection.
    void closeStream();
    static constexpr int DefaultStreamCloseTimeout = 5000;
    // Milliseconds that closeStream() waits for the peer's closing tag.
    int streamCloseTimeout() const { return m_streamCloseTimeoutMs; }
    void setStreamCloseTimeout(int milliseconds) { m_streamCloseTimeoutMs = milliseconds; }
    // Drops the connection at once, without the closing tag, as a dead route would: the peer may
    // keep the session for a resumption. Nothing received afterwards is parsed.
    void abort();

    // Starts a new stream on the same connection (after authentication).
    void resetStream();

    // For the receiving side of a stream, which opens its own stream only in answer to the
    // peer's header: the opening stream tag to write before a stream error (and without which no
    // closing tag is written) while this side has not opened its stream, as RFC 6120 4.9.1.3
    // asks. Unset, the stream counts as open from the start, as the initiating side's is.
    void setErrorStreamOpening(std::function<QByteArray()> opening)
    {
        m_errorStreamOpening = std::move(opening);
    }
    // Writes this side's stream header; the stream counts as open until it is reset.
    bool sendStreamHeader(const QByteArray &header);
    // This side's stream is open: its header has been written since the last reset, or it needs
    // none (setErrorStreamOpening()).
    bool isOwnStreamOpen() const { return m_ownStreamOpened || !m_errorStreamOpening; }

    // Limits for one top-level element, in characters and levels of nesting. A peer that exceeds
    // them gets a "policy-violation" stream error.
    qint64 maximumElementSize() const { return m_maximumElementSize; }
    void setMaximumElementSize(qint64 size) { m_maximumElementSize = size; }
    int maximumDepth() const { return m_maximumDepth; }
    void setMaximumDepth(int depth) { m_maximumDepth = depth; }
    // Limits that no real stanza comes near, checked before the XML reader sees a start tag: the
    // attributes of one element (namespace declarations included) and the namespace declarations
    // in scope at once. A peer that exceeds them gets a "policy-violation" stream error.
    int maximumAttributes() const { return m_scanner.maximumAttributes(); }
    void setMaximumAttributes(int count) { m_scanner.setMaximumAttributes(count); }
    int maximumNamespaceDeclarations() const { return m_scanner.maximumNamespaceDeclarations(); }
    void setMaximumNamespaceDeclarations(int count)
    {
        m_scanner.setMaximumNamespaceDeclarations(count);
    }

    // Bytes that may wait for a slow peer beyond what the connection holds, and seconds that they
    // may wait without any being taken; a peer past either is disconnected (0: no limit):
    // errorOccurred() with SocketResourceError or SocketTimeoutError, then disconnected(), both
    // from the event loop. A write that would pass the limit is refused.
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const { return m_sendQueueLimit; }
    void setSendTimeout(int secs);
    int sendTimeout() const { return m_sendTimeoutSecs; }
    // Bytes written that the connection has not taken yet (with TLS, those before and after
    // encryption).
    qint64 bytesToWrite() const;
    // The connection is being closed for passing a send limit; nothing more is written.
    bool sendLimitReached() const { return m_sendFailed; }

    // Seconds within which a top-level unit (the header, an element, the closing tag) must be
    // complete once its first character has arrived, else the stream ends with
    // "policy-violation" (0, the default: no limit). A peer then cannot hold an element open
    // with a byte now and then.
    void setElementTimeout(int secs);
    int elementTimeout() const { return m_elementTimeoutSecs; }

    // Received bytes, decoded with the stream's UTF-8 decoder so that a character split between
    // two reads arrives whole, then parsed. Bytes that are not UTF-8 end the stream with
    // "unsupported-encoding" after what came before them.
    void processReceivedData(const QByteArray &data);
    // Parses newly received text. After a STARTTLS request or its "proceed" answer on an
    // unencrypted connection nothing more is parsed: what follows is discarded until the TLS
    // handshake restarts the stream.
    //
    // Both may be called from a slot of this socket's own signals (directly or through the
    // connection reporting new data while a slot writes or starts TLS): the input is then parsed
    // after the parse in progress, never inside it.
    void processData(const QString &text);
    // Ends the stream because of an error found on this side.
    void throwError(const QString &text, Korvi::StreamError condition);

    // The buffered text between two stream positions; null when not (or no longer) buffered.
    QString slice(qint64 begin, qint64 end) const;
    // Where the next unit begins: the first '<' at or after the last completed unit.
    qint64 unitStart() const;
    // While stanzaReceived() reports an element: its text as it came, when it is still buffered
    // (an element that arrived in several reads is, with setKeepUnitText()) and means the same
    // outside this stream (the stream header declares no prefixes but "stream"); else null.
    QStringView reportedUnitText() const;

Q_SIGNALS:
    // Bytes arrived, before they are parsed; white space alone counts.
    void readyRead();
    void started();
    void disconnected();
    // One complete top-level element; a null element for whitespace and for an empty read.
    void stanzaReceived(const QDomElement &element);
    void streamReceived(const Korvi::Private::StreamOpen &header);
    void streamClosed();
    void errorOccurred(const QString &text, Korvi::Private::XmppSocket::ErrorCondition condition);
    void sslErrorsOccurred(const QList<QSslError> &errors);
    void internalSocketStateChanged();
    // The connection took some of the bytes written (not reported for a connection taken over).
    void bytesSent();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // Deleted: a receiver deleted this socket; nothing of it may be touched any more.
    enum class Flow { Continue, Stop, Deleted };

    void logSent(const QByteArray &data);
    bool writeBytes(const QByteArray &data);
    void onConnected();
    void onEncrypted();
    void onSocketError(QAbstractSocket::SocketError error);
    void onReadyRead();
    void onDisconnected();
    // Tells the handler, then emits the signal unless the handler deleted this socket. False when
    // this socket was deleted meanwhile (by the handler or a receiver of the signal): the caller
    // must return at once without touching it.
    template<typename... Args>
    [[nodiscard]] bool report(void (XmppSocketHandler::*call)(Args...),
                              void (XmppSocket::*signal)(Args...),
                              std::type_identity_t<Args>... args);
    [[nodiscard]] bool reportStarted();
    [[nodiscard]] bool reportStanza(const QDomElement &element);
    [[nodiscard]] bool reportStream(const StreamOpen &header);
    [[nodiscard]] bool reportStreamClosed();
    [[nodiscard]] bool reportReadyRead();
    // Runs a reaction to a signal of the internal socket. A receiver may delete this object
    // meanwhile; the internal socket, which is still emitting, is then deleted later instead of
    // at once.
    template<typename Function> void fromSocketSignal(Function &&function);

    void descriptorDataReceived(const QByteArray &data) override;
    void descriptorEncrypted() override;
    void descriptorErrorOccurred(QAbstractSocket::SocketError error) override;
    void descriptorDisconnected() override;
    QString socketErrorString() const;

    // One read waiting for the parse in progress: bytes from the connection, or text.
    struct PendingInput
    {
        QByteArray bytes;
        QString text;
        bool isText = false;
    };

    void resetStreamState();
    // The limits of what waits for the peer, on a connection that was not taken over.
    void watchSending();
    void onBytesSent();
    void failSending(QAbstractSocket::SocketError error, const QString &text);
    void watchUnfinishedUnit();
    void onElementTimeout();
    // Writes "</stream:stream>"; false when a receiver of a write error deleted this socket or
    // replaced the internal one meanwhile.
    bool writeClosingTag();
    void stopCloseTimer();
    void parseInTurn(PendingInput &&input);
    // These return false when this socket was deleted while the input was parsed.
    bool takeInput(const PendingInput &input);
    bool parseBytes(const QByteArray &data);
    bool parseText(const QString &text);
    bool parseInPieces(const QString &text);
    bool parse(const QString &text);
    void throwScannerError(MarkupScanner::Fault fault);
    Flow handleDomResult(DomReader::Result &&result);
    bool endsPlainStream(const QDomElement &element) const;
    void discardAfterStartTls(const QString &text);
    Flow startElement();
    void endRead();
    // The reader's position in the stream.
    qint64 readerPosition() const;
    void releaseIdleReader();
    // Makes a reader, inside the open stream, whose next character is at `position`.
    void ensureReader(qint64 position);
    bool checkUnitSize();
    void skipWhitespace();
    void trimBuffer();
    bool needsUnitText() const;
    void logReceived(qint64 begin, qint64 end);

    QSslSocket *m_socket = nullptr;
    DescriptorSocket *m_descriptorSocket = nullptr;
    XmppSocketHandler *m_handler = nullptr;
    // Null between stanzas on a stream that releases it (see releaseIdleReader()).
    std::optional<QXmlStreamReader> m_reader;
    // The stream position of the reader's first character.
    qint64 m_readerBase = 0;
    // The stream header's start tag, to bring a new reader into the open stream.
    QString m_header;
    bool m_releaseIdleReader = false;
    bool m_keepUnitText = false;
    bool m_headerDeclaresPrefixes = false;
    // The stream positions of the element that stanzaReceived() reports, while it does.
    std::pair<qint64, qint64> m_reportedUnit;
    // White space after the last unit that the released reader had not reported, and how long
    // it was: it counts towards the unit that follows, as it does while the reader is kept.
    bool m_pendingWhitespace = false;
    qint64 m_releasedWhitespace = 0;
    QStringDecoder m_decoder;
    Utf8Validator m_utf8Validator;
    MarkupScanner m_scanner;
    std::optional<DomReader> m_domReader;
    QString m_buffer;
    qint64 m_bufferStart = 0;
    qint64 m_processedPosition = 0;
    qint64 m_stanzaStart = 0;
    qint64 m_maximumElementSize = DefaultMaximumElementSize;
    qint64 m_sendQueueLimit = 0;
    int m_sendTimeoutSecs = 0;
    // The send time-out of a connection that was not taken over: runs while bytes wait, from
    // the last time the connection took some.
    QBasicTimer m_sendTimer;
    QElapsedTimer m_lastSendProgress;
    // The connection is being closed for the send limits: nothing more is written.
    bool m_sendFailed = false;
    int m_elementTimeoutSecs = 0;
    // Runs while a unit is unfinished, from the read that began it.
    QBasicTimer m_elementTimer;
    // A unit was completed since the element timer was started.
    bool m_unitCompleted = false;
    // closeStream(): made on first use, for the few streams that are closed that way.
    QTimer *m_closeTimer = nullptr;
    int m_streamCloseTimeoutMs = DefaultStreamCloseTimeout;
    // This side's closing tag has been written on the current connection.
    bool m_closingTagSent = false;
    // The peer's closing tag has been read on the current stream.
    bool m_peerClosedStream = false;
    std::function<QByteArray()> m_errorStreamOpening;
    // This side's header has been written on the current stream.
    bool m_ownStreamOpened = false;
    int m_maximumDepth = DefaultMaximumDepth;
    bool m_streamOpened = false;
    bool m_directTls = false;
    bool m_acceptingInput = true;
    // STARTTLS was requested or granted: the unencrypted stream is over.
    bool m_awaitingTls = false;
    // Counts stream resets, so that a reset from a slot is noticed by the read that emitted it.
    quint64 m_streamNumber = 0;
    // How many reactions to signals of the internal socket are running.
    int m_socketSignalDepth = 0;
    // A parse is on the stack; input that arrives meanwhile waits in m_deferredInput.
    bool m_parsing = false;
    QList<PendingInput> m_deferredInput;
};

} // namespace Korvi::Private
