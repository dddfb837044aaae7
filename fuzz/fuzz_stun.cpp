// SPDX-License-Identifier: LGPL-2.1-or-later
// The readers of STUN and TURN datagrams: the STUN codec, a TURN allocation and an ICE component,
// all fed what a peer or a server may send.
//
// Input: one byte choosing the target and its options, then the datagram.
// - codec: what decodes must encode again to a message that decodes to the same fields.
// - TURN allocation, in the state the option bits choose, fed the datagram as the server's.
// - ICE component with a peer it knows, fed the datagram from the peer or a stranger; the option
//   bits can sign the message with the right credentials, and twelve zero bytes in its
//   transaction id stand for the id of a pending request, so that answers reach the paths behind
//   the integrity check. The component must stay within its bounds.
#include "korvifuzz.h"
#include "korviice_p.h"
#include "korviicecomponent.h"
#include "korvistunmessage.h"
#include "korvistuntransaction.h"
#include "korviturnallocation.h"

#include <QCoreApplication>
#include <QtEndian>
#include <QUdpSocket>

using namespace Qt::Literals::StringLiterals;
using KorviFuzz::fail;

namespace {

const QHostAddress Server(u"127.0.0.1"_s);
constexpr quint16 ServerPort = 3478;
const QHostAddress Peer(u"127.0.0.1"_s);
constexpr quint16 PeerPort = 40000;

// A reason phrase holds fewer than 128 characters when decoded and when encoded alike.
bool withinPhraseLimit(const QString &phrase)
{
    return phrase.toUcs4().size() < 128;
}

bool sameFields(const KorviStunMessage &a, const KorviStunMessage &b)
{
    return a.type() == b.type() && a.id() == b.id() && a.mappedHost == b.mappedHost
        && a.mappedPort == b.mappedPort && a.xorMappedHost == b.xorMappedHost
        && a.xorMappedPort == b.xorMappedPort && a.xorPeerHost == b.xorPeerHost
        && a.xorPeerPort == b.xorPeerPort && a.xorRelayedHost == b.xorRelayedHost
        && a.xorRelayedPort == b.xorRelayedPort && a.sourceHost == b.sourceHost
        && a.changedHost == b.changedHost && a.otherHost == b.otherHost
        // ERROR-CODE 0 reads as absent, and its phrase goes with it.
        && a.errorCode == b.errorCode
        && (a.errorCode == 0 || a.errorPhrase == b.errorPhrase)
        // Both roles, as read.
        && a.iceControlling == b.iceControlling && a.iceControlled == b.iceControlled
        && a.useCandidate == b.useCandidate && a.username() == b.username()
        && a.realm() == b.realm() && a.nonce() == b.nonce() && a.software() == b.software()
        && a.data() == b.data() && a.priority() == b.priority() && a.lifetime() == b.lifetime()
        && a.channelNumber() == b.channelNumber() && a.changeRequest() == b.changeRequest()
        && a.requestedTransport() == b.requestedTransport()
        && a.reservationToken() == b.reservationToken();
}

// The value of the attribute of the code in a well-formed datagram, when it appears once and
// before MESSAGE-INTEGRITY and FINGERPRINT (later ones are not read); null otherwise.
QByteArray attributeValue(const QByteArray &datagram, quint16 code)
{
    QByteArray value;
    int seen = 0;
    for (qsizetype offset = 20; offset + 4 <= datagram.size();) {
        const auto type = qFromBigEndian<quint16>(datagram.constData() + offset);
        const auto length = qFromBigEndian<quint16>(datagram.constData() + offset + 2);
        if (type == 0x0008 || type == 0x8028) {
            break;
        }
        if (type == code) {
            value = datagram.mid(offset + 4, length);
            ++seen;
        }
        offset += 4 + ((length + 3) & ~3);
    }
    return seen == 1 ? value : QByteArray();
}

void checkCodec(const QByteArray &datagram, quint8 options)
{
    quint32 cookie = 0;
    QByteArray id;
    const auto type = KorviStunMessage::peekType(datagram, cookie, id);
    const QByteArray key = (options & 1) ? QByteArray("key") : QByteArray();
    KorviStunMessage message;
    QList<QString> errors;
    // Decoding into a message that holds another datagram's fields gives the same message.
    KorviStunMessage used;
    used.errorCode = 487;
    used.errorPhrase = u"Role Conflict"_s;
    used.useCandidate = true;
    used.iceControlled = "previous";
    used.mappedHost = QHostAddress(u"192.0.2.7"_s);
    used.mappedPort = 7;
    used.setUsername(u"previous:user"_s);
    used.setLifetime(600);
    const bool usedDecodes = used.decode(datagram, key);
    if (!message.decode(datagram, key, &errors)) {
        if (usedDecodes) {
            fail("a datagram decodes into a used message only");
        }
        return;
    }
    if (!usedDecodes || !sameFields(message, used)) {
        fail("a datagram decoded into a used message keeps the earlier fields", used.toString());
    }
    if (type != message.type() || id != message.id()) {
        fail("peekType disagrees with a message that decodes");
    }
    // ERROR-CODE: classes 3 to 6, numbers 0 to 99; anything else would be written as another.
    if (const auto error = attributeValue(datagram, 0x0009); error.size() >= 4
        && (quint8(error.at(2)) < 3 || quint8(error.at(2)) > 6 || quint8(error.at(3)) > 99)) {
        fail("an ERROR-CODE outside classes 3 to 6 or numbers 0 to 99 was read",
             QString::number(message.errorCode));
    }
    if (!withinPhraseLimit(message.errorPhrase)) {
        fail("a reason phrase of 128 characters or more was decoded", message.errorPhrase);
    }
    const auto encoded = message.encode("other key", true);
    if (encoded.isEmpty()) {
        // Only a message close to the size limit may not fit once signed: the integrity and the
        // fingerprint add 32 bytes, a reason phrase read from invalid UTF-8 up to 508.
        if (datagram.size() < 0xFFFF + 20 - 32 - 508) {
            fail("a decoded message does not encode", message.toString());
        }
        return;
    }
    if (qFromBigEndian<quint16>(encoded.constData() + 2) != encoded.size() - 20) {
        fail("an encoded message's length field does not match its size");
    }
    KorviStunMessage again;
    if (!again.decode(encoded, "other key", &errors) || !again.isIntegrityVerified()
        || !again.hasFingerprint()) {
        fail("a decoded message does not encode to one that decodes");
    }
    if (!sameFields(message, again)) {
        fail("a decoded message encodes to other fields", message.toString() + u"\n--\n"_s
                 + again.toString());
    }
    // The text attributes are written as the bytes that were read, valid UTF-8 or not.
    for (const quint16 code : {quint16(0x0006), quint16(0x0014), quint16(0x8022)}) {
        const auto read = attributeValue(datagram, code);
        if (!read.isNull() && attributeValue(encoded, code) != read) {
            fail("a text attribute is written with other bytes than were read",
                 QString::number(code));
        }
    }
}

// Datagrams whose transaction id is all zero bytes answer the first pending request.
QByteArray withPendingId(QByteArray datagram, const QObject *owner)
{
    if (datagram.size() < 20 || datagram.mid(8, 12) != QByteArray(12, '\0')) {
        return datagram;
    }
    const auto transactions = owner->findChildren<KorviStunTransaction *>();
    if (!transactions.isEmpty()) {
        datagram.replace(8, 12, transactions.first()->request().id());
    }
    return datagram;
}

void checkTurn(const QByteArray &datagram, quint8 options)
{
    KorviTurnAllocation allocation;
    allocation.setServer(Server, ServerPort);
    allocation.setUser(u"korvi"_s);
    allocation.setPassword(u"password"_s);
    if (options & 1) {
        allocation.connectToHost();
    }
    // Each datagram goes in as it is and, with the option, also as an answer to what is pending.
    for (const auto &part : datagram.split('\xff')) {
        allocation.handleDatagram(part, Server, ServerPort);
        allocation.handleDatagram(withPendingId(part, &allocation), Server, ServerPort);
        if (allocation.state() == KorviTurnAllocation::Connected) {
            allocation.writeDatagram(part, Peer, PeerPort);
        }
    }
    if (options & 2) {
        allocation.disconnectFromHost();
    }
}

class FakeTransport : public KorviIceTransport
{
public:
    KorviJingleCandidate localCandidate(int component) const override
    {
        KorviJingleCandidate candidate;
        candidate.setComponent(component);
        candidate.setHost(Server);
        candidate.setPort(ServerPort);
        candidate.setProtocol(u"udp"_s);
        candidate.setPriority(int(Korvi::Private::candidatePriority(KorviJingleCandidate::Host,
                                                                    component)));
        return candidate;
    }
    qint64 writeDatagram(const QByteArray &data, const QHostAddress &, quint16) override
    {
        return data.size();
    }
    void disconnectFromHost() override { }
    void deliver(const QByteArray &data, const QHostAddress &host, quint16 port)
    {
        Q_EMIT datagramReceived(data, host, port);
    }
};

void checkComponent(const QByteArray &input, quint8 options)
{
    KorviIcePrivate config;
    config.controlling = options & 1;
    config.remoteUser = u"peer"_s;
    config.remotePassword = u"peer-password"_s;
    KorviIceComponent component(1, &config);
    auto *d = KorviIceComponentPrivate::get(&component);
    auto *transport = new FakeTransport;
    transport->setParent(&component);
    d->addTransport(transport);
    KorviJingleCandidate remote = transport->localCandidate(1);
    remote.setHost(Peer);
    remote.setPort(PeerPort);
    d->addRemoteCandidate(remote);
    component.connectToHost();

    quint16 stranger = 50000;
    for (auto datagram : input.split('\xff')) {
        datagram = withPendingId(datagram, &component);
        if (options & 2) {
            // Signed as the peer would sign it: requests with our password, answers with its.
            KorviStunMessage message;
            if (message.decode(datagram)) {
                const auto key = message.messageClass() & KorviStunMessage::Response
                    ? config.remotePassword
                    : config.localPassword;
                if (options & 8) {
                    message.setUsername(config.localUser + u":peer"_s);
                }
                datagram = message.encode(key.toUtf8(), true);
            }
        }
        // From the peer, or from a new address each time.
        const bool fromPeer = !(options & 4) || (datagram.size() % 2);
        transport->deliver(datagram, Peer, fromPeer ? PeerPort : stranger++);
        component.sendDatagram(datagram);
    }
    if (d->pairs.size() > KorviIceComponentPrivate::MaxPairs
        || d->remoteCandidates.size() > KorviIceComponentPrivate::MaxPairs) {
        fail("a component holds more pairs or remote candidates than allowed");
    }
    if (d->activePair && (d->activePair->state() != CandidatePair::Succeeded
                          || !d->activePair->nominated)) {
        fail("a pair was selected that did not succeed or was not nominated");
    }
    component.close();
}

void testOne(const QByteArray &input)
{
    if (input.isEmpty()) {
        return;
    }
    const auto selector = quint8(input.at(0));
    const auto datagram = input.mid(1);
    switch (selector % 3) {
    case 0:
        checkCodec(datagram, selector / 3);
        break;
    case 1:
        checkTurn(datagram, selector / 3);
        break;
    default:
        checkComponent(datagram, selector / 3);
        break;
    }
    // Transactions that finished are deleted later: now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
