// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmppsocket_p.h"

#include "korvidescriptorsocket_p.h"
#include "korvilifeguard_p.h"
#include "korvilogger.h"
#include "korvistreamelements_p.h"
#include "korvixmlwriter_p.h"

#include <QHostAddress>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>
#include <QRegularExpression>
#include <QSslSocket>

#include <type_traits>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

constexpr QStringView CommentNotAllowed = u"XML comments are not allowed in XMPP.";
constexpr QStringView DtdNotAllowed = u"XML DTDs are not allowed in XMPP.";
constexpr QStringView EntityReferenceNotAllowed = u"XML entity references are not allowed in XMPP.";
constexpr QStringView ProcessingInstructionNotAllowed
    = u"XML processing instructions are not allowed in XMPP.";

constexpr QStringView MaskPlaceholder = u"[hidden]";

// The refusal text of a restricted XML feature, for the token types that are one.
std::optional<QStringView> restrictedFeatureText(QXmlStreamReader::TokenType type)
{
    switch (type) {
    case QXmlStreamReader::Comment:
        return CommentNotAllowed;
    case QXmlStreamReader::DTD:
        return DtdNotAllowed;
    case QXmlStreamReader::EntityReference:
        return EntityReferenceNotAllowed;
    case QXmlStreamReader::ProcessingInstruction:
        return ProcessingInstructionNotAllowed;
    default:
        return {};
    }
}

// Timers take milliseconds as an int: longer times wait as long as one can.
int timerMs(std::chrono::milliseconds interval)
{
    return int(std::clamp<qint64>(interval.count(), 0, std::numeric_limits<int>::max()));
}

bool isPrematureEnd(const QXmlStreamReader &reader)
{
    return reader.error() == QXmlStreamReader::PrematureEndOfDocumentError;
}

// The DOM element of the reader's start tag. Its namespace is the element's own and not an
// attribute, so that whoever writes the element back declares it once; an element in no
// namespace gets an empty namespace that is not null, which tells it apart from an element
// of a DOM built without namespaces. Attributes keep their qualified names ("xml:lang",
// "p:kind"); the prefix of every prefixed attribute is declared on the element itself
// ("xmlns:p"), also when an ancestor declared it, so that the element can be written alone.
// Prefix declarations of the tag are kept the same way.
QDomElement elementFromReader(const QXmlStreamReader &reader)
{
    QString namespaceUri = DomReaderCache::string(reader.namespaceUri());
    if (namespaceUri.isNull()) {
        namespaceUri = u""_s;
    }
    auto element = DomReaderCache::document().createElementNS(
        namespaceUri, DomReaderCache::string(reader.qualifiedName()));
    const auto declarations = reader.namespaceDeclarations();
    for (const auto &declaration : declarations) {
        if (const auto prefix = declaration.prefix(); !prefix.isEmpty()) {
            element.setAttribute(u"xmlns:"_s + prefix.toString(),
                                 DomReaderCache::string(declaration.namespaceUri()));
        }
    }
    const auto attributes = reader.attributes();
    for (const auto &attribute : attributes) {
        element.setAttribute(DomReaderCache::string(attribute.qualifiedName()),
                             DomReaderCache::string(attribute.value()));
        if (const auto prefix = attribute.prefix(); !prefix.isEmpty() && prefix != u"xml") {
            element.setAttribute(u"xmlns:"_s + prefix.toString(),
                                 DomReaderCache::string(attribute.namespaceUri()));
        }
    }
    return element;
}

} // namespace

// DomReaderCache

namespace {

// Longer strings are rare enough, and too costly to compare, to be worth sharing.
constexpr qsizetype MaximumSharedLength = 64;

// One table for all the streams of a thread: the names and namespaces are the same on every
// stream, and a table per stream cost a server more memory per idle connection than all its
// other stream state.
std::array<QString, 512> &sharedStrings()
{
    thread_local std::array<QString, 512> strings;
    return strings;
}

} // namespace

QDomDocument &DomReaderCache::document()
{
    thread_local QDomDocument document;
    return document;
}

QString DomReaderCache::string(QStringView text)
{
    if (text.isEmpty()) {
        return text.isNull() ? QString() : u""_s;
    }
    if (text.size() > MaximumSharedLength) {
        return text.toString();
    }
    // One slot per hash value: a string that is not there replaces the one that is, so the
    // cache never grows and a peer sending ever new names only misses. The length and a few
    // characters tell the recurring strings apart well enough, and cost far less than hashing
    // the whole string.
    const auto at = [&](qsizetype i) { return size_t(text[i].unicode()); };
    const qsizetype n = text.size();
    const size_t hash = size_t(n) * 31 + at(0) * 7 + at(n / 2) * 131 + at(n - 1) * 1031
        + at(n > 2 ? n - 3 : 0) * 17;
    auto &strings = sharedStrings();
    QString &slot = strings[hash % strings.size()];
    if (slot != text) {
        slot = text.toString();
    }
    return slot;
}

// DomReader

DomReader::DomReader(qint64 startOffset, qint64 maximumSize, int maximumDepth)
    : startOffset(startOffset)
    , maximumSize(maximumSize)
    , maximumDepth(maximumDepth)
{ }

DomReader::~DomReader() = default;
DomReader::DomReader(DomReader &&) noexcept = default;

DomReader::Result DomReader::process(QXmlStreamReader &reader)
{
    for (;;) {
        const auto type = reader.tokenType();
        if (type != QXmlStreamReader::Invalid
            && reader.characterOffset() - startOffset > maximumSize) {
            return Error {PolicyViolation,
                          u"Element exceeds the maximum size of %1 characters."_s.arg(maximumSize)};
        }
        switch (type) {
        case QXmlStreamReader::NoToken:
            break;
        case QXmlStreamReader::Invalid:
            if (isPrematureEnd(reader)) {
                return Unfinished {};
            }
            return Error {NotWellFormed, reader.errorString()};
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::EndDocument:
            return Error {InvalidState, u"Invalid state: Received document begin or end."_s};
        case QXmlStreamReader::StartElement: {
            if (depth >= maximumDepth) {
                return Error {
                    PolicyViolation,
                    u"Element exceeds the maximum nesting depth of %1."_s.arg(maximumDepth)};
            }
            auto element = elementFromReader(reader);
            if (current.isNull()) {
                // Nothing else holds the element while it is built: it has no parent.
                root = element;
            } else {
                current.appendChild(element);
            }
            current = element;
            ++depth;
            break;
        }
        case QXmlStreamReader::EndElement: {
            if (depth == 0) {
                return Error {InvalidState,
                              u"Invalid state: Received element end instead of element start."_s};
            }
            const auto finished = current;
            current = current.parentNode().toElement();
            if (--depth == 0) {
                return finished;
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (depth == 0) {
                return Error {
                    InvalidState,
                    u"Invalid state: Received top-level character data instead of element begin."_s};
            }
            current.appendChild(
                DomReaderCache::document().createTextNode(reader.text().toString()));
            break;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::ProcessingInstruction:
            return Error {UnsupportedXmlFeature, restrictedFeatureText(type)->toString()};
        }

        reader.readNext();
    }
}

// Masking credentials in the log

QString maskCredentials(const QString &xml)
{
    static constexpr QStringView markers[] = {
        u"urn:ietf:params:xml:ns:xmpp-sasl",
        u"urn:xmpp:sasl:2",
        u"urn:xmpp:fast:0",
        u"jabber:iq:auth",
        u"jabber:iq:register",
        u"jabber:server:dialback",
        u"db:result",
        u"db:verify",
        u"urn:xmpp:extdisco:2",
        u"urn:xmpp:bookmarks:1",
        u"urn:xmpp:jingle:transports:ice-udp:1",
        u"urn:xmpp:jingle:apps:rtp:1",
        u"urn:xmpp:http:upload:0",
        u"urn:xmpp:esfs:0",
        u"storage:bookmarks",
        // Every MUC namespace: the join and invitation passwords, the room secret of a form.
        u"http://jabber.org/protocol/muc",
        u"jabber:x:conference",
    };
    if (std::none_of(std::begin(markers), std::end(markers),
                     [&](QStringView marker) { return xml.contains(marker); })) {
        return xml;
    }

    const auto masksText = [](QStringView ns, QStringView name) {
        if (ns == u"urn:ietf:params:xml:ns:xmpp-sasl") {
            return name == u"auth" || name == u"response";
        }
        if (ns == u"urn:xmpp:sasl:2") {
            return name == u"initial-response" || name == u"response";
        }
        if (ns == u"jabber:iq:auth") {
            return name == u"password" || name == u"digest";
        }
        if (ns == u"jabber:iq:register") {
            return name == u"password";
        }
        if (ns == u"jabber:server:dialback") {
            return name == u"result" || name == u"verify";
        }
        // Room passwords of the bookmarks, in PEP and in private storage.
        if (ns == u"urn:xmpp:bookmarks:1" || ns == u"storage:bookmarks") {
            return name == u"password";
        }
        // The password of a MUC join and of a mediated invitation.
        if (ns == u"http://jabber.org/protocol/muc" || ns == u"http://jabber.org/protocol/muc#user") {
            return name == u"password";
        }
        // The key and initialisation vector of an encrypted file source.
        if (ns == u"urn:xmpp:esfs:0") {
            return name == u"key" || name == u"iv";
        }
        return false;
    };
    // The credentials an upload slot hands out for its PUT.
    const auto isUploadCredential = [](const QXmlStreamReader &reader) {
        if (reader.namespaceUri() != u"urn:xmpp:http:upload:0" || reader.name() != u"header") {
            return false;
        }
        const auto name = reader.attributes().value(QLatin1StringView("name"));
        return name.compare(u"Authorization", Qt::CaseInsensitive) == 0
            || name.compare(u"Cookie", Qt::CaseInsensitive) == 0;
    };

    // The password fields of a registration form, and the room secret (a text-private field) of
    // a room's configuration form.
    const bool registration = xml.contains(u"jabber:iq:register");
    const bool roomConfiguration = xml.contains(u"http://jabber.org/protocol/muc#owner");
    const auto isPasswordField = [registration](const QXmlStreamReader &reader) {
        if (reader.namespaceUri() != u"jabber:x:data" || reader.name() != u"field") {
            return false;
        }
        const auto attributes = reader.attributes();
        return attributes.value(QLatin1StringView("type")) == u"text-private"
            || (registration && attributes.value(QLatin1StringView("var")) == u"password");
    };

    // The text need not be a document: it is read inside a pseudo root that declares the prefixes
    // a stream declares, with an XML declaration in front left out.
    qsizetype bodyStart = 0;
    if (xml.startsWith(u"<?xml")) {
        const auto end = xml.indexOf(u"?>");
        bodyStart = end < 0 ? xml.size() : end + 2;
    }
    const QString root = u"<root xmlns:stream='http://etherx.jabber.org/streams' "
                         "xmlns:db='jabber:server:dialback'>"_s;
    QXmlStreamReader reader;
    reader.addData(root);
    reader.addData(QStringView(xml).mid(bodyStart).toString());
    const qint64 shift = qint64(bodyStart) - root.size();

    struct Range
    {
        qint64 begin;
        qint64 end;
    };
    QList<Range> masked;
    int maskDepth = 0;
    qint64 tokenStart = 0;
    // Attributes that carry a secret: the FAST token, the time-limited TURN credentials of
    // external service discovery, the keys of Jingle sessions, and room passwords.
    struct SecretAttribute
    {
        QStringView ns;
        QStringView element;
        QRegularExpression pattern;
    };
    const auto attributePattern = [](QStringView name) {
        return QRegularExpression(u"\\s"_s + name.toString()
                                  + u"\\s*=\\s*(?:'([^']*)'|\"([^\"]*)\")"_s);
    };
    static const SecretAttribute secretAttributes[] = {
        {u"urn:xmpp:fast:0", u"token", attributePattern(u"token")},
        {u"urn:xmpp:extdisco:2", u"service", attributePattern(u"username")},
        {u"urn:xmpp:extdisco:2", u"service", attributePattern(u"password")},
        // The ICE password and the SRTP keying material of a Jingle session.
        {u"urn:xmpp:jingle:transports:ice-udp:1", u"transport", attributePattern(u"pwd")},
        {u"urn:xmpp:jingle:apps:rtp:1", u"crypto", attributePattern(u"key-params")},
        // The room password of a direct invitation.
        {u"jabber:x:conference", u"x", attributePattern(u"password")},
    };

    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        const qint64 tokenEnd = reader.characterOffset();
        if (type == QXmlStreamReader::Invalid) {
            // Inside a masked element everything that follows is hidden. A text that ends early
            // (a stream header) has nothing more to hide; after any other error the rest cannot
            // be read, so it is hidden when it could hold a credential.
            const qint64 begin = std::max<qint64>(tokenStart + shift, bodyStart);
            const auto rest = QStringView(xml).mid(begin);
            const bool hide = maskDepth > 0
                || (!isPrematureEnd(reader)
                    && std::any_of(std::begin(markers), std::end(markers),
                                   [&](QStringView marker) { return rest.contains(marker); }));
            if (hide) {
                masked.append(Range {begin, xml.size()});
            }
            break;
        }
        if (type == QXmlStreamReader::StartElement) {
            if (maskDepth > 0) {
                ++maskDepth;
            } else if (masksText(reader.namespaceUri(), reader.name())
                       || ((registration || roomConfiguration) && isPasswordField(reader))
                       || isUploadCredential(reader)) {
                maskDepth = 1;
            } else {
                const auto tag = QStringView(xml).mid(tokenStart + shift, tokenEnd - tokenStart);
                QList<Range> secrets;
                for (const auto &secret : secretAttributes) {
                    if (reader.namespaceUri() != secret.ns || reader.name() != secret.element) {
                        continue;
                    }
                    const auto match = secret.pattern.match(tag);
                    if (match.hasMatch()) {
                        const int group = match.capturedStart(1) >= 0 ? 1 : 2;
                        const qint64 begin = tokenStart + shift + match.capturedStart(group);
                        secrets.append(Range {begin, begin + match.capturedLength(group)});
                    }
                }
                // The ranges are replaced in text order, whatever the order of the attributes.
                std::sort(secrets.begin(), secrets.end(),
                          [](const Range &a, const Range &b) { return a.begin < b.begin; });
                masked.append(secrets);
            }
        } else if (type == QXmlStreamReader::EndElement) {
            if (maskDepth > 0) {
                --maskDepth;
            }
        } else if (type == QXmlStreamReader::Characters && maskDepth > 0) {
            // The reader has already looked at the '<' that ends the text.
            qint64 end = tokenEnd + shift;
            if (end > 0 && end <= xml.size() && xml.at(end - 1) == u'<') {
                --end;
            }
            masked.append(Range {tokenStart + shift, end});
        }
        tokenStart = tokenEnd;
    }

    if (masked.isEmpty()) {
        return xml;
    }
    QString result;
    result.reserve(xml.size());
    qint64 position = 0;
    for (const auto &range : std::as_const(masked)) {
        const auto begin = std::clamp<qint64>(range.begin, position, xml.size());
        const auto end = std::clamp<qint64>(range.end, begin, xml.size());
        result += QStringView(xml).mid(position, begin - position);
        if (end > begin) {
            result += MaskPlaceholder;
        }
        position = end;
    }
    result += QStringView(xml).mid(position);
    return result;
}

// XmppSocket

XmppSocket::XmppSocket(QObject *parent)
    : KorviLoggable(parent)
    , m_decoder(QStringDecoder::Utf8)
{
    setSocket(new QSslSocket(this));
}

XmppSocket::XmppSocket(QSslSocket *socket, QObject *parent)
    : KorviLoggable(parent)
    , m_decoder(QStringDecoder::Utf8)
{
    if (socket) {
        socket->setParent(this);
    }
    setSocket(socket);
}

XmppSocket::~XmppSocket()
{
    if (m_socket && m_socketSignalDepth > 0) {
        // A receiver of one of the internal socket's signals deleted this object, and Qt goes on
        // using the socket once the signal returns: it must outlive this object a little.
        m_socket->disconnect(this);
        m_socket->setParent(nullptr);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

void XmppSocket::setSocket(QSslSocket *socket)
{
    stopCloseTimer();
    m_closingTagSent = false;
    m_sendFailed = false;
    m_sendTimer.stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }
    m_socket = socket;
    if (!m_socket) {
        return;
    }
    connect(m_socket, &QAbstractSocket::connected, this, [this] {
        // Stanzas are small and often answer each other (in-band data, IQ round trips): without
        // this, Nagle's algorithm holds a stanza's last segment until the peer's delayed ACK.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        fromSocketSignal([this] { onConnected(); });
    });
    connect(m_socket, &QSslSocket::encrypted, this,
            [this] { fromSocketSignal([this] { onEncrypted(); }); });
    connect(m_socket, &QAbstractSocket::disconnected, this,
            [this] { fromSocketSignal([this] { onDisconnected(); }); });
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                fromSocketSignal([this, error] { onSocketError(error); });
            });
    connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        fromSocketSignal([this, &errors] { Q_EMIT sslErrorsOccurred(errors); });
    });
    connect(m_socket, &QIODevice::readyRead, this,
            [this] { fromSocketSignal([this] { onReadyRead(); }); });
    connect(m_socket, &QAbstractSocket::stateChanged, this,
            [this] { fromSocketSignal([this] { Q_EMIT internalSocketStateChanged(); }); });
    // Plain bytes taken by the connection, or encrypted ones once TLS runs.
    connect(m_socket, &QIODevice::bytesWritten, this,
            [this] { fromSocketSignal([this] { onBytesSent(); }); });
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this,
            [this] { fromSocketSignal([this] { onBytesSent(); }); });
}

template<typename Function> void XmppSocket::fromSocketSignal(Function &&function)
{
    const LifeGuard alive(this);
    ++m_socketSignalDepth;
    function();
    if (alive) {
        --m_socketSignalDepth;
    }
}

void XmppSocket::resetInternalSocket()
{
    setSocket(new QSslSocket(this));
}

bool XmppSocket::takeOverConnection()
{
    if (m_descriptorSocket) {
        return true;
    }
    auto *socket = DescriptorSocket::takeOver(m_socket, this);
    if (!socket) {
        return false;
    }
    m_socket->disconnect(this);
    m_socket->deleteLater();
    m_socket = nullptr;
    m_descriptorSocket = socket;
    m_releaseIdleReader = true;
    socket->setReceiver(this);
    socket->setSendQueueLimit(m_sendQueueLimit);
    socket->setSendTimeout(std::chrono::seconds(m_sendTimeoutSecs));
    return true;
}

void XmppSocket::setSendQueueLimit(qint64 bytes)
{
    m_sendQueueLimit = std::max<qint64>(bytes, 0);
    if (m_descriptorSocket) {
        m_descriptorSocket->setSendQueueLimit(m_sendQueueLimit);
    }
}

void XmppSocket::setSendTimeout(int secs)
{
    m_sendTimeoutSecs = std::max(secs, 0);
    if (m_descriptorSocket) {
        m_descriptorSocket->setSendTimeout(std::chrono::seconds(m_sendTimeoutSecs));
    }
}


void XmppSocket::descriptorDataReceived(const QByteArray &data)
{
    if (reportReadyRead()) {
        processReceivedData(data);
    }
}

void XmppSocket::descriptorEncrypted()
{
    onEncrypted();
}

void XmppSocket::descriptorErrorOccurred(QAbstractSocket::SocketError error)
{
    onSocketError(error);
}

void XmppSocket::descriptorDisconnected()
{
    onDisconnected();
}

template<typename... Args>
bool XmppSocket::report(void (XmppSocketHandler::*call)(Args...),
                        void (XmppSocket::*signal)(Args...), std::type_identity_t<Args>... args)
{
    const LifeGuard alive(this);
    if (m_handler) {
        (m_handler->*call)(args...);
        if (!alive) {
            return false;
        }
    }
    (this->*signal)(args...);
    return alive.alive();
}

void XmppSocket::onDisconnected()
{
    stopCloseTimer();
    (void)report(&XmppSocketHandler::socketDisconnected, &XmppSocket::disconnected);
}

bool XmppSocket::reportStarted()
{
    return report(&XmppSocketHandler::socketStarted, &XmppSocket::started);
}

bool XmppSocket::reportStanza(const QDomElement &element)
{
    return report(&XmppSocketHandler::socketStanzaReceived, &XmppSocket::stanzaReceived, element);
}

bool XmppSocket::reportStream(const StreamOpen &header)
{
    return report(&XmppSocketHandler::socketStreamReceived, &XmppSocket::streamReceived, header);
}

bool XmppSocket::reportStreamClosed()
{
    return report(&XmppSocketHandler::socketStreamClosed, &XmppSocket::streamClosed);
}

bool XmppSocket::reportReadyRead()
{
    return report(&XmppSocketHandler::socketReadyRead, &XmppSocket::readyRead);
}

bool XmppSocket::isConnected() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->isConnected();
    }
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool XmppSocket::isEncrypted() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->isEncrypted();
    }
    return m_socket && m_socket->isEncrypted();
}

bool XmppSocket::canStartServerEncryption() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->canStartServerEncryption();
    }
    return m_socket && !m_socket->isEncrypted() && !m_socket->localCertificate().isNull()
        && !m_socket->privateKey().isNull();
}

void XmppSocket::startServerEncryption()
{
    if (m_descriptorSocket) {
        m_descriptorSocket->startServerEncryption();
    } else if (m_socket) {
        m_socket->flush();
        m_socket->startServerEncryption();
    }
}

QHostAddress XmppSocket::peerAddress() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->peerAddress();
    }
    return m_socket ? m_socket->peerAddress() : QHostAddress();
}

QString XmppSocket::peerDescription() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->peerAddress().toString() + u' '
            + QString::number(m_descriptorSocket->peerPort());
    }
    if (m_socket) {
        return m_socket->peerAddress().toString() + u' ' + QString::number(m_socket->peerPort());
    }
    return u"<unknown>"_s;
}

void XmppSocket::connectToHost(const ServerAddress &address)
{
    if (!m_socket) {
        return;
    }
    switch (address.type) {
    case ServerAddress::Tls:
        m_directTls = true;
        Q_EMIT logMessage(KorviLogger::InformationMessage,
                          u"Connecting to %1:%2 (TLS)"_s.arg(address.host).arg(address.port));
        m_socket->connectToHostEncrypted(address.host, address.port, QIODevice::ReadWrite,
                                         QAbstractSocket::AnyIPProtocol);
        break;
    case ServerAddress::Tcp:
        m_directTls = false;
        Q_EMIT logMessage(KorviLogger::InformationMessage,
                          u"Connecting to %1:%2 (TCP)"_s.arg(address.host).arg(address.port));
        m_socket->connectToHost(address.host, address.port, QIODevice::ReadWrite,
                                QAbstractSocket::AnyIPProtocol);
        break;
    }
}

bool XmppSocket::sendData(const QByteArray &data)
{
    if (m_closingTagSent) {
        // Nothing may follow the closing tag.
        return false;
    }
    logSent(data);
    return writeBytes(data);
}

bool XmppSocket::sendDataPair(const QByteArray &first, const QByteArray &second)
{
    if (m_closingTagSent) {
        return false;
    }
    // Apart, as two writes would show them: readers of the log look for whole elements.
    logSent(first);
    logSent(second);
    return writeBytes(first + second);
}

void XmppSocket::logSent(const QByteArray &data)
{
    if (isLogging(KorviLogger::SentMessage)) {
        Q_EMIT logMessage(KorviLogger::SentMessage, maskCredentials(QString::fromUtf8(data)));
    }
}

bool XmppSocket::writeBytes(const QByteArray &data)
{
    if (!isConnected()) {
        return false;
    }
    if (m_descriptorSocket) {
        return m_descriptorSocket->write(data);
    }
    if (m_sendFailed) {
        return false;
    }
    // A peer that takes nothing while more is written to it: refused before the buffer grows.
    const auto waiting = bytesToWrite();
    if (m_sendQueueLimit > 0 && waiting > 0 && waiting + data.size() > m_sendQueueLimit) {
        failSending(QAbstractSocket::SocketResourceError,
                    u"Closed the connection to %1: more than %2 bytes waited to be sent"_s.arg(
                        peerDescription(), QString::number(m_sendQueueLimit)));
        return false;
    }
    const bool written = m_socket->write(data) == data.size();
    watchSending();
    return written;
}

qint64 XmppSocket::bytesToWrite() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->bytesToWrite();
    }
    return m_socket ? m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() : 0;
}

void XmppSocket::watchSending()
{
    if (m_sendTimeoutSecs == 0 || m_sendTimer.isActive() || bytesToWrite() == 0) {
        return;
    }
    m_lastSendProgress.start();
    m_sendTimer.start(timerMs(std::chrono::seconds(m_sendTimeoutSecs)), this);
}

void XmppSocket::onBytesSent()
{
    if (m_sendTimer.isActive()) {
        m_lastSendProgress.start();
        if (bytesToWrite() == 0) {
            m_sendTimer.stop();
        }
    }
    Q_EMIT bytesSent();
}

// The connection ends from the event loop, as a failed write does on a connection taken over:
// the writer does not expect to hear of the end inside its write.
void XmppSocket::failSending(QAbstractSocket::SocketError error, const QString &text)
{
    if (m_sendFailed) {
        return;
    }
    m_sendFailed = true;
    m_acceptingInput = false;
    m_sendTimer.stop();
    QMetaObject::invokeMethod(
        this,
        [this, error, text] {
            Q_EMIT logMessage(KorviLogger::WarningMessage, text);
            const LifeGuard alive(this);
            Q_EMIT errorOccurred(text, ErrorCondition(error));
            if (!alive) {
                return;
            }
            if (m_socket) {
                m_socket->abort();
            }
        },
        Qt::QueuedConnection);
}

void XmppSocket::setElementTimeout(int secs)
{
    m_elementTimeoutSecs = std::max(secs, 0);
    m_elementTimer.stop();
    m_unitCompleted = false;
    watchUnfinishedUnit();
}

// Whether a unit has begun and is not complete yet; its deadline runs from the read that began
// it (a completed unit restarts it for the next one).
void XmppSocket::watchUnfinishedUnit()
{
    if (m_elementTimeoutSecs == 0 || !m_acceptingInput) {
        m_elementTimer.stop();
        return;
    }
    const qint64 from = std::max(m_processedPosition, m_bufferStart) - m_bufferStart;
    const bool unfinished = m_domReader.has_value()
        || (from < m_buffer.size() && m_buffer.indexOf(u'<', from) >= 0);
    if (!unfinished) {
        m_elementTimer.stop();
        return;
    }
    if (!m_elementTimer.isActive() || std::exchange(m_unitCompleted, false)) {
        m_elementTimer.start(timerMs(std::chrono::seconds(m_elementTimeoutSecs)), this);
    }
}

void XmppSocket::onElementTimeout()
{
    m_elementTimer.stop();
    if (!m_acceptingInput) {
        return;
    }
    throwError(u"Element not complete within %1 seconds."_s.arg(m_elementTimeoutSecs),
               Korvi::StreamError::PolicyViolation);
}

void XmppSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_elementTimer.timerId()) {
        onElementTimeout();
        return;
    }
    if (event->timerId() != m_sendTimer.timerId()) {
        KorviLoggable::timerEvent(event);
        return;
    }
    m_sendTimer.stop();
    if (m_sendFailed || bytesToWrite() == 0 || m_sendTimeoutSecs == 0) {
        return;
    }
    const std::chrono::milliseconds stalled(m_lastSendProgress.elapsed());
    const std::chrono::seconds timeout(m_sendTimeoutSecs);
    if (stalled < timeout) {
        m_sendTimer.start(timerMs(timeout - stalled), this);
        return;
    }
    failSending(QAbstractSocket::SocketTimeoutError,
                u"Closed the connection to %1: nothing that waited to be sent was taken for %2 "
                "seconds"_s.arg(peerDescription(), QString::number(m_sendTimeoutSecs)));
}

bool XmppSocket::writeClosingTag()
{
    // A failing write reports an error, whose receivers may delete this socket or replace the
    // internal one with a fresh one for the next connection, which must stay.
    const LifeGuard alive(this);
    const QPointer<QSslSocket> socket(m_socket);
    sendData(QByteArrayLiteral("</stream:stream>"));
    if (!alive || m_socket != socket) {
        return false;
    }
    m_closingTagSent = true;
    if (m_socket) {
        m_socket->flush();
    }
    return alive && m_socket == socket;
}

void XmppSocket::stopCloseTimer()
{
    if (m_closeTimer) {
        m_closeTimer->stop();
    }
}

bool XmppSocket::sendStreamHeader(const QByteArray &header)
{
    m_ownStreamOpened = true;
    return sendData(header);
}

void XmppSocket::closeStream()
{
    if (!isConnected() || m_peerClosedStream || !isOwnStreamOpen()) {
        disconnectFromHost();
        return;
    }
    if (m_closingTagSent) {
        // Closing already.
        return;
    }
    if (!writeClosingTag()) {
        return;
    }
    if (!m_closeTimer) {
        m_closeTimer = new QTimer(this);
        m_closeTimer->setSingleShot(true);
        connect(m_closeTimer, &QTimer::timeout, this, [this] {
            Q_EMIT logMessage(KorviLogger::DebugMessage,
                              u"The peer did not close its stream in time"_s);
            disconnectFromHost();
        });
    }
    m_closeTimer->start(m_streamCloseTimeoutMs);
}

void XmppSocket::disconnectFromHost()
{
    stopCloseTimer();
    // A stream this side never opened has no closing tag.
    if (isConnected() && !m_closingTagSent && isOwnStreamOpen() && !writeClosingTag()) {
        return;
    }
    m_acceptingInput = false;
    if (m_descriptorSocket) {
        m_descriptorSocket->disconnectFromHost();
    } else if (m_socket) {
        m_socket->disconnectFromHost();
    }
}

void XmppSocket::abort()
{
    stopCloseTimer();
    m_acceptingInput = false;
    if (m_descriptorSocket) {
        m_descriptorSocket->abort();
    } else if (m_socket) {
        m_socket->abort();
    }
}

void XmppSocket::resetStream()
{
    resetStreamState();
}

void XmppSocket::resetStreamState()
{
    if (m_reader) {
        // Kept rather than destroyed: the parse loop that called this may still hold it.
        m_reader->clear();
    }
    m_readerBase = 0;
    m_header.clear();
    m_pendingWhitespace = false;
    m_releasedWhitespace = 0;
    m_decoder = QStringDecoder(QStringDecoder::Utf8);
    m_utf8Validator.reset();
    m_scanner.reset();
    m_domReader.reset();
    m_buffer.clear();
    m_bufferStart = 0;
    m_processedPosition = 0;
    m_stanzaStart = 0;
    m_streamOpened = false;
    m_headerDeclaresPrefixes = false;
    m_reportedUnit = {};
    m_peerClosedStream = false;
    m_ownStreamOpened = false;
    m_elementTimer.stop();
    m_unitCompleted = false;
    m_acceptingInput = true;
    m_awaitingTls = false;
    ++m_streamNumber;
}

void XmppSocket::onConnected()
{
    m_closingTagSent = false;
    Q_EMIT logMessage(KorviLogger::InformationMessage,
                      u"Socket connected to %1 %2"_s.arg(m_socket->peerAddress().toString())
                          .arg(m_socket->peerPort()));
    resetStreamState();
    if (!m_directTls) {
        (void)reportStarted();
    }
}

void XmppSocket::onEncrypted()
{
    Q_EMIT logMessage(KorviLogger::DebugMessage, u"Socket encrypted"_s);
    resetStreamState();
    (void)reportStarted();
}

QString XmppSocket::socketErrorString() const
{
    if (m_descriptorSocket) {
        return m_descriptorSocket->errorString();
    }
    return m_socket ? m_socket->errorString() : QString();
}

void XmppSocket::onSocketError(QAbstractSocket::SocketError error)
{
    const auto text = socketErrorString();
    Q_EMIT logMessage(KorviLogger::WarningMessage, u"Socket error: "_s + text);
    Q_EMIT errorOccurred(text, ErrorCondition(error));
}

void XmppSocket::onReadyRead()
{
    if (m_socket && reportReadyRead() && m_socket) {
        processReceivedData(m_socket->readAll());
    }
}

void XmppSocket::processReceivedData(const QByteArray &data)
{
    parseInTurn(PendingInput {data, {}, false});
}

void XmppSocket::processData(const QString &text)
{
    parseInTurn(PendingInput {{}, text, true});
}

// Parsing never nests. A slot that a parse calls may make the socket read again: TLS started for
// a STARTTLS request can end at once and hand over the data that followed the handshake, a write
// can make the connection report what it received meanwhile, and an owner may feed data itself.
// Such input waits until the outermost parse returns, and only then is the idle reader dropped:
// nothing that a parse on the stack still reads (the XML reader, the buffer, the element being
// built) is freed or replaced under it.
void XmppSocket::parseInTurn(PendingInput &&input)
{
    if (m_parsing) {
        m_deferredInput.append(std::move(input));
        return;
    }
    m_parsing = true;
    if (!takeInput(input)) {
        return;
    }
    while (!m_deferredInput.isEmpty()) {
        const auto next = m_deferredInput.takeFirst();
        if (!takeInput(next)) {
            return;
        }
    }
    m_parsing = false;
    if (m_acceptingInput) {
        releaseIdleReader();
    }
}

bool XmppSocket::takeInput(const PendingInput &input)
{
    return input.isText ? parseText(input.text) : parseBytes(input.bytes);
}

bool XmppSocket::parseBytes(const QByteArray &data)
{
    if (!m_acceptingInput) {
        if (m_awaitingTls && isLogging(KorviLogger::WarningMessage)) {
            discardAfterStartTls(QString::fromUtf8(data));
        }
        return true;
    }
    const auto valid = m_utf8Validator.check(data);
    if (valid == data.size()) {
        return parseText(m_decoder.decode(data));
    }
    // What came before the bad bytes is parsed first, so that the error follows it in order.
    const auto stream = m_streamNumber;
    const QString text = m_decoder.decode(QByteArrayView(data).first(valid));
    if (!text.isEmpty() && !parseText(text)) {
        return false;
    }
    if (stream != m_streamNumber) {
        return true;
    }
    if (m_acceptingInput) {
        const LifeGuard alive(this);
        throwError(u"Received data that is not valid UTF-8."_s,
                   Korvi::StreamError::UnsupportedEncoding);
        return alive.alive();
    }
    if (m_awaitingTls && isLogging(KorviLogger::WarningMessage)) {
        discardAfterStartTls(QString::fromUtf8(QByteArrayView(data).sliced(valid)));
    }
    return true;
}

bool XmppSocket::parseText(const QString &text)
{
    if (!m_acceptingInput) {
        if (m_awaitingTls) {
            discardAfterStartTls(text);
        }
        return true;
    }
    if (text.isEmpty()) {
        return reportStanza(QDomElement());
    }

    // Markup that the reader must not see is found first; what comes before it is parsed.
    const auto finding = m_scanner.scan(text);
    if (!finding) {
        return parseInPieces(text);
    }
    const auto stream = m_streamNumber;
    if (finding->position > 0 && !parseInPieces(text.left(finding->position))) {
        return false;
    }
    if (stream != m_streamNumber) {
        return true;
    }
    if (m_acceptingInput) {
        const LifeGuard alive(this);
        throwScannerError(finding->fault);
        return alive.alive();
    }
    if (m_awaitingTls) {
        discardAfterStartTls(text.sliced(finding->position));
    }
    return true;
}

// The XML reader keeps a copy of the largest piece it was given for as long as it lives: a large
// read goes to it in pieces, so that what it holds stays small. A piece never ends between the
// two halves of a surrogate pair.
bool XmppSocket::parseInPieces(const QString &text)
{
    if (text.size() <= ReaderPiece) {
        return parse(text);
    }
    const auto stream = m_streamNumber;
    for (qsizetype offset = 0; offset < text.size() && m_acceptingInput
         && stream == m_streamNumber;) {
        qsizetype size = std::min<qsizetype>(ReaderPiece, text.size() - offset);
        if (offset + size < text.size() && text.at(offset + size - 1).isHighSurrogate()) {
            --size;
        }
        if (!parse(text.mid(offset, size))) {
            return false;
        }
        offset += size;
    }
    return true;
}

bool XmppSocket::parse(const QString &text)
{
    m_buffer.append(text);
    ensureReader(m_bufferStart + m_buffer.size() - text.size());
    m_reader->addData(text);

    if (m_domReader) {
        m_reader->readNext();
        switch (handleDomResult(m_domReader->process(*m_reader))) {
        case Flow::Deleted:
            return false;
        case Flow::Stop:
            endRead();
            return true;
        case Flow::Continue:
            break;
        }
    }

    // Every report and every error may reach a receiver that deletes this socket, and a slot
    // may restart the stream (after SASL): the reader then belongs to the new one.
    const LifeGuard alive(this);
    const auto stream = m_streamNumber;
    while (m_acceptingInput && stream == m_streamNumber) {
        const auto type = m_reader->readNext();
        switch (type) {
        case QXmlStreamReader::StartDocument:
            // Past the XML declaration. Without one the reader has already taken the first
            // character of the header, which must stay in the unit.
            if (!m_reader->documentVersion().isEmpty()) {
                m_processedPosition = readerPosition();
            }
            break;
        case QXmlStreamReader::StartElement:
            if (startElement() == Flow::Deleted) {
                return false;
            }
            if (m_domReader) {
                // The element is unfinished: wait for more data.
                endRead();
                return true;
            }
            break;
        case QXmlStreamReader::EndElement: {
            const auto end = readerPosition();
            logReceived(unitStart(), end);
            m_processedPosition = end;
            m_unitCompleted = true;
            m_peerClosedStream = true;
            if (!reportStreamClosed()) {
                return false;
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (m_reader->isWhitespace()) {
                skipWhitespace();
                if (!reportStanza(QDomElement())) {
                    return false;
                }
            } else {
                throwError(u"Top-level, non-whitespace character data is not allowed in XMPP."_s,
                           Korvi::StreamError::BadFormat);
            }
            break;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::ProcessingInstruction:
            throwError(restrictedFeatureText(type)->toString(), Korvi::StreamError::RestrictedXml);
            break;
        case QXmlStreamReader::Invalid:
            if (!isPrematureEnd(*m_reader)) {
                throwError(m_reader->errorString(), Korvi::StreamError::NotWellFormed);
            }
            break;
        case QXmlStreamReader::EndDocument:
        case QXmlStreamReader::NoToken:
            break;
        }
        if (!alive) {
            return false;
        }
        if (type == QXmlStreamReader::Invalid || type == QXmlStreamReader::EndDocument
            || type == QXmlStreamReader::NoToken) {
            break;
        }
    }

    endRead();
    return true;
}

void XmppSocket::throwScannerError(MarkupScanner::Fault fault)
{
    switch (fault) {
    case MarkupScanner::TooManyAttributes:
        throwError(u"Element exceeds the maximum of %1 attributes."_s.arg(maximumAttributes()),
                   Korvi::StreamError::PolicyViolation);
        break;
    case MarkupScanner::TooManyNamespaceDeclarations:
        throwError(u"Element exceeds the maximum of %1 namespace declarations in scope."_s.arg(
                       maximumNamespaceDeclarations()),
                   Korvi::StreamError::PolicyViolation);
        break;
    case MarkupScanner::InvalidAttributeName:
        throwError(u"Not well-formed: Invalid attribute name."_s,
                   Korvi::StreamError::NotWellFormed);
        break;
    case MarkupScanner::DuplicateNamespaceDeclaration:
        throwError(u"Not well-formed: Namespace prefix declared twice."_s,
                   Korvi::StreamError::NotWellFormed);
        break;
    case MarkupScanner::Dtd:
        throwError(DtdNotAllowed.toString(), Korvi::StreamError::RestrictedXml);
        break;
    }
}

// A start element at the top level: the stream header or the first token of a stanza.
XmppSocket::Flow XmppSocket::startElement()
{
    const LifeGuard alive(this);
    if (m_reader->name() == u"stream" && m_reader->namespaceUri() == ns_stream) {
        if (m_reader->prefix() != u"stream") {
            throwError(u"Top-level stream element must have a namespace prefix of 'stream'."_s,
                       Korvi::StreamError::BadNamespacePrefix);
            return alive ? Flow::Stop : Flow::Deleted;
        }
        m_streamOpened = true;
        const auto declarations = m_reader->namespaceDeclarations();
        m_headerDeclaresPrefixes = std::any_of(
            declarations.begin(), declarations.end(), [](const QXmlStreamNamespaceDeclaration &d) {
                return !d.prefix().isEmpty() && d.prefix() != u"stream";
            });
        const auto end = readerPosition();
        m_header = slice(unitStart(), end);
        logReceived(unitStart(), end);
        m_processedPosition = end;
        m_unitCompleted = true;
        return reportStream(StreamOpen::fromXml(*m_reader)) ? Flow::Continue : Flow::Deleted;
    }
    if (!m_streamOpened) {
        throwError(u"Invalid element received. Expected 'stream' element qualified by "
                   "'http://etherx.jabber.org/streams' namespace."_s,
                   Korvi::StreamError::BadFormat);
        return alive ? Flow::Stop : Flow::Deleted;
    }
    m_stanzaStart = unitStart();
    // The element reader counts in the XML reader's positions.
    m_domReader.emplace(m_stanzaStart - m_readerBase, m_maximumElementSize, m_maximumDepth);
    return handleDomResult(m_domReader->process(*m_reader));
}

XmppSocket::Flow XmppSocket::handleDomResult(DomReader::Result &&result)
{
    if (auto *element = std::get_if<QDomElement>(&result)) {
        const auto finished = std::move(*element);
        m_domReader.reset();
        const auto end = readerPosition();
        logReceived(m_stanzaStart, end);
        m_processedPosition = end;
        m_unitCompleted = true;
        if (endsPlainStream(finished)) {
            // Whatever follows came over the unencrypted connection but would be taken for the
            // encrypted stream (a man in the middle could inject features or stanzas): it is
            // dropped, and only the end of the handshake restarts the stream.
            m_acceptingInput = false;
            m_awaitingTls = true;
            discardAfterStartTls(slice(end, m_bufferStart + m_buffer.size()));
            return reportStanza(finished) ? Flow::Stop : Flow::Deleted;
        }
        m_reportedUnit = {m_stanzaStart, end};
        if (!reportStanza(finished)) {
            return Flow::Deleted;
        }
        m_reportedUnit = {};
        return Flow::Continue;
    }
    if (std::holds_alternative<DomReader::Unfinished>(result)) {
        return Flow::Stop;
    }
    const auto error = std::get<DomReader::Error>(std::move(result));
    m_domReader.reset();
    const LifeGuard alive(this);
    switch (error.type) {
    case DomReader::UnsupportedXmlFeature:
        throwError(error.text, Korvi::StreamError::RestrictedXml);
        break;
    case DomReader::NotWellFormed:
        throwError(u"Not well-formed: "_s + error.text, Korvi::StreamError::NotWellFormed);
        break;
    case DomReader::PolicyViolation:
        throwError(error.text, Korvi::StreamError::PolicyViolation);
        break;
    case DomReader::InvalidState:
        throwError(u"Experienced internal error while parsing XML."_s,
                   Korvi::StreamError::InternalServerError);
        break;
    }
    return alive ? Flow::Stop : Flow::Deleted;
}

bool XmppSocket::endsPlainStream(const QDomElement &element) const
{
    return !isEncrypted()
        && (StarttlsRequest::fromDom(element) || StarttlsProceed::fromDom(element));
}

void XmppSocket::discardAfterStartTls(const QString &text)
{
    if (!text.isEmpty() && isLogging(KorviLogger::WarningMessage)) {
        Q_EMIT logMessage(
            KorviLogger::WarningMessage,
            u"Discarded %1 characters received on the unencrypted connection after "
            "STARTTLS: %2"_s.arg(QString::number(text.size()), maskCredentials(text)));
    }
}

// After every read only the unit being read stays buffered, however the reads are cut.
void XmppSocket::endRead()
{
    if (m_acceptingInput && checkUnitSize()) {
        trimBuffer();
        watchUnfinishedUnit();
    }
}

qint64 XmppSocket::readerPosition() const
{
    return m_reader ? m_readerBase + m_reader->characterOffset() : m_processedPosition;
}

// Between stanzas the reader knows no more than the stream header: a new one that reads the
// header again is in the same state. Dropping it saves most of an idle stream's memory.
void XmppSocket::releaseIdleReader()
{
    if (!m_releaseIdleReader || !m_reader || !m_streamOpened || m_domReader || m_header.isEmpty()) {
        return;
    }
    // Only complete units count: the reader also takes in the start of an unfinished one, so
    // its own position says nothing.
    const qint64 bufferEnd = m_bufferStart + m_buffer.size();
    if (m_processedPosition < m_bufferStart || m_processedPosition > bufferEnd) {
        return;
    }
    const auto tail = QStringView(m_buffer).sliced(m_processedPosition - m_bufferStart);
    if (!std::all_of(tail.begin(), tail.end(), [](QChar c) { return c.isSpace(); })) {
        return;
    }
    // White space not yet reported is reported by the next reader, once.
    m_pendingWhitespace = m_pendingWhitespace || !tail.isEmpty();
    m_releasedWhitespace += tail.size();
    m_reader.reset();
    m_processedPosition = bufferEnd;
    trimBuffer();
}

void XmppSocket::ensureReader(qint64 position)
{
    if (m_reader) {
        return;
    }
    m_reader.emplace();
    m_readerBase = position;
    if (!m_streamOpened) {
        return;
    }
    m_reader->addData(m_header);
    while (!m_reader->atEnd()) {
        if (m_reader->readNext() == QXmlStreamReader::StartElement) {
            break;
        }
    }
    m_readerBase = position - m_reader->characterOffset();
    if (std::exchange(m_pendingWhitespace, false)) {
        // One character before the new text.
        m_reader->addData(u" "_s);
        m_readerBase -= 1;
    }
}

// The unit that is still arriving (an element, a start tag, the header) must stay within the
// size limit, or a peer could make the buffers grow without end.
bool XmppSocket::checkUnitSize()
{
    const qint64 pending
        = m_bufferStart + m_buffer.size() - m_processedPosition + m_releasedWhitespace;
    if (pending > m_maximumElementSize) {
        throwError(
            u"Element exceeds the maximum size of %1 characters."_s.arg(m_maximumElementSize),
            Korvi::StreamError::PolicyViolation);
        return false;
    }
    return true;
}

// Whitespace between units belongs to no unit; dropping it from the buffer keeps keep-alives from
// piling up. Only the part the reader has passed is skipped, so the next '<' stays.
void XmppSocket::skipWhitespace()
{
    m_releasedWhitespace = 0;
    const qint64 end = std::min(readerPosition(), m_bufferStart + m_buffer.size());
    while (m_processedPosition >= m_bufferStart && m_processedPosition < end
           && m_buffer.at(m_processedPosition - m_bufferStart).isSpace()) {
        ++m_processedPosition;
    }
}

void XmppSocket::trimBuffer()
{
    const qint64 bufferEnd = m_bufferStart + m_buffer.size();
    // The part of an unfinished element that the reader has passed is kept only for whoever
    // wants the unit's text (the log of received data, an owner that passes units on as they
    // came): otherwise a peer's unfinished element would be held twice, here and in the reader.
    qint64 keepFrom = m_processedPosition;
    if (m_domReader && !needsUnitText()) {
        keepFrom = std::max(keepFrom, std::min(readerPosition(), bufferEnd));
    }
    if (keepFrom == bufferEnd) {
        // Frees the block too: removing everything would keep the capacity of the largest read.
        m_buffer.clear();
        m_bufferStart = keepFrom;
    } else if (keepFrom > m_bufferStart && keepFrom < bufferEnd) {
        m_buffer.remove(0, keepFrom - m_bufferStart);
        m_bufferStart = keepFrom;
    }
}

void XmppSocket::throwError(const QString &text, Korvi::StreamError condition)
{
    m_acceptingInput = false;
    m_elementTimer.stop();
    m_domReader.reset();
    if (!isOwnStreamOpen()) {
        // An error needs a stream around it, also before this side has answered the peer.
        sendStreamHeader(m_errorStreamOpening());
    }
    sendData(serializeXml(StreamErrorElement {condition, text}));
    const LifeGuard alive(this);
    Q_EMIT errorOccurred(text, ErrorCondition(condition));
    if (!alive) {
        return;
    }
    disconnectFromHost();
}

QString XmppSocket::slice(qint64 begin, qint64 end) const
{
    if (end < begin || begin < m_bufferStart || end > m_bufferStart + m_buffer.size()) {
        return {};
    }
    return m_buffer.mid(begin - m_bufferStart, end - begin);
}

QStringView XmppSocket::reportedUnitText() const
{
    const auto [begin, end] = m_reportedUnit;
    // Without the declarations of the stream header a prefix in the unit could mean nothing.
    if (end <= begin || m_headerDeclaresPrefixes || begin < m_bufferStart
        || end > m_bufferStart + m_buffer.size()) {
        return {};
    }
    return QStringView(m_buffer).sliced(begin - m_bufferStart, end - begin);
}

qint64 XmppSocket::unitStart() const
{
    const qint64 from = std::max(m_processedPosition, m_bufferStart) - m_bufferStart;
    const auto index = m_buffer.indexOf(u'<', from);
    return index < 0 ? m_processedPosition : m_bufferStart + index;
}

bool XmppSocket::needsUnitText() const
{
    return m_keepUnitText || isLogging(KorviLogger::ReceivedMessage);
}

void XmppSocket::logReceived(qint64 begin, qint64 end)
{
    if (!isLogging(KorviLogger::ReceivedMessage)) {
        return;
    }
    // A unit whose text was let go while nobody logged it cannot be logged whole.
    if (const auto text = slice(begin, end); !text.isNull()) {
        Q_EMIT logMessage(KorviLogger::ReceivedMessage, maskCredentials(text));
    }
}

} // namespace Korvi::Private
