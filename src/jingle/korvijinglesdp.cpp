// SPDX-License-Identifier: LGPL-2.1-or-later
// The SDP form of a Jingle content: one media section with its rtpmap, fmtp, ICE and DTLS lines.
#include "korvienums_p.h"
#include "korvijingle_p.h"
#include "korvijingleiq.h"
#include "korviutils_p.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

constexpr QStringView TelephoneEvent = u"telephone-event";
constexpr QStringView TelephoneEventParameter = u"events";

// Text of the shape of a decimal integer: an optional minus sign and at least one digit.
bool isDecimalInteger(QStringView text)
{
    if (text.startsWith(u'-')) {
        text = text.mid(1);
    }
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The number of an integer field of a candidate line; 0 when it is not one.
int candidateNumber(QStringView text)
{
    return parseInt<qint32>(text).value_or(0);
}

// A payload-type id: nothing for text that is not a number (it matches no payload type), an
// error for a number outside 0 to 127 (cutting it would hit another payload type).
struct PayloadId
{
    std::optional<quint8> id;
    bool outOfRange = false;
};

PayloadId readPayloadId(QStringView text)
{
    if (!isDecimalInteger(text)) {
        return {};
    }
    if (const auto id = parseInt<quint8>(text)) {
        return {id, false};
    }
    return {std::nullopt, true};
}

// A payload type's parameters from the text of an fmtp line.
QMap<QString, QString> parseParameters(const QString &name, const QString &text)
{
    QMap<QString, QString> parameters;
    if (name == TelephoneEvent) {
        parameters.insert(TelephoneEventParameter.toString(), text);
        return parameters;
    }
    thread_local const QRegularExpression separator(u";\\s*"_s);
    thread_local const QRegularExpression leadingSpace(u"^\\s+"_s);
    // White space before the first parameter is dropped as after every later one.
    const auto pieces = QString(text).remove(leadingSpace).split(separator);
    for (const auto &piece : pieces) {
        const auto parts = piece.split(u'=');
        if (parts.size() == 2) {
            parameters.insert(parts[0], parts[1]);
        }
    }
    return parameters;
}

std::optional<KorviJingleCandidate> parseCandidate(QStringView attribute)
{
    constexpr QStringView prefix = u"candidate:";
    if (!attribute.startsWith(prefix)) {
        return std::nullopt;
    }
    const auto pieces = attribute.mid(prefix.size()).split(u' ');
    if (pieces.size() < 6) {
        return std::nullopt;
    }

    KorviJingleCandidate candidate;
    candidate.setFoundation(pieces[0].toString());
    candidate.setComponent(candidateNumber(pieces[1]));
    candidate.setProtocol(pieces[2].toString().toLower());
    candidate.setPriority(candidateNumber(pieces[3]));
    candidate.setHost(QHostAddress(pieces[4].toString()));
    const auto port = parseInt<quint16>(pieces[5]);
    if (!port) {
        return std::nullopt;
    }
    candidate.setPort(*port);

    // Name and value pairs after the address (RFC 5245): the type and the generation are kept;
    // the related address has no field and other extensions are not understood.
    for (qsizetype i = 6; i + 1 < pieces.size(); i += 2) {
        const auto name = pieces[i];
        const auto value = pieces[i + 1];
        if (name == u"typ") {
            const auto type = enumFromString<KorviJingleCandidate::Type>(value);
            if (!type) {
                return std::nullopt;
            }
            candidate.setType(*type);
        } else if (name == u"generation") {
            candidate.setGeneration(candidateNumber(value));
        } else if (name != u"raddr" && name != u"rport") {
            qWarning() << "Candidate SDP contains unknown attribute" << name.toString();
        }
    }
    return candidate;
}

// ice-char of RFC 8839: letters, digits, "+" and "/".
bool isIceText(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || c == u'+' || c == u'/';
    });
}

// token of RFC 8866: visible ASCII without the separators.
bool isTokenText(QStringView text)
{
    constexpr QStringView separators = u"\"(),/:;<=>?@[]{}";
    return std::all_of(text.begin(), text.end(), [&](QChar c) {
        return c.unicode() > 0x20 && c.unicode() < 0x7F && !separators.contains(c);
    });
}

// A name or value of an fmtp parameter: nothing that ends the line or would be read back as
// another parameter.
bool isParameterText(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() > 0x20 && c.unicode() != 0x7F && !c.isSpace() && c != u';'
            && c != u'=' && c.category() != QChar::Other_Control
            && c.category() != QChar::Separator_Line && c.category() != QChar::Separator_Paragraph;
    });
}

// Free text that stays on its line: no control character and no line separator.
bool isLineText(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.category() != QChar::Other_Control && c.category() != QChar::Separator_Line
            && c.category() != QChar::Separator_Paragraph;
    });
}

// What in the content cannot be written as SDP, or nothing.
std::optional<QString> unwritableValue(const KorviJingleIq::Content &content)
{
    if (!isTokenText(content.descriptionMedia())) {
        return u"media"_s;
    }
    const auto payloads = content.payloadTypes();
    QList<quint8> ids;
    for (const auto &payloadType : payloads) {
        if (ids.contains(payloadType.id())) {
            return u"payload-type id %1 given twice"_s.arg(payloadType.id());
        }
        ids.append(payloadType.id());
        if (!isTokenText(payloadType.name())) {
            return u"payload-type name"_s;
        }
        const auto parameters = payloadType.parameters();
        if (payloadType.name() == TelephoneEvent) {
            if (!isLineText(parameters.value(TelephoneEventParameter.toString()))) {
                return u"telephone-event list"_s;
            }
            continue;
        }
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
            if (!isParameterText(it.key()) || !isParameterText(it.value())) {
                return u"payload-type parameter"_s;
            }
        }
    }
    const auto candidates = content.transportCandidates();
    for (const auto &candidate : candidates) {
        if (!isIceText(candidate.foundation())) {
            return u"candidate foundation"_s;
        }
        if (candidate.protocol().isEmpty() || !isTokenText(candidate.protocol())) {
            return u"candidate protocol"_s;
        }
        // An IPv6 scope id is free text.
        if (const auto host = candidate.host().toString();
            !std::all_of(host.begin(), host.end(),
                         [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; })) {
            return u"candidate address"_s;
        }
    }
    if (const auto user = content.transportUser(); !user.isEmpty() && !isIceText(user)) {
        return u"ICE user"_s;
    }
    if (const auto password = content.transportPassword();
        !password.isEmpty() && !isIceText(password)) {
        return u"ICE password"_s;
    }
    if (!content.transportFingerprint().isEmpty()
        && !isTokenText(content.transportFingerprintHash())) {
        return u"fingerprint hash"_s;
    }
    if (!isTokenText(content.transportFingerprintSetup())) {
        return u"setup role"_s;
    }
    return std::nullopt;
}

} // namespace

bool KorviJingleIq::Content::parseSdp(const QString &sdp)
{
    // Read into a copy: a text that fails leaves this content as it was.
    Content parsed(*this);
    QList<KorviJinglePayloadType> payloadTypes;
    // The parameter text of each payload type's last fmtp line. It is read once the names are
    // final: whether the text is a telephone-event list depends on the name.
    QList<std::optional<QString>> parameterTexts;
    bool hasMedia = false;

    const auto forEachPayloadType = [&](quint8 id, auto &&change) {
        for (qsizetype i = 0; i < payloadTypes.size(); ++i) {
            if (payloadTypes[i].id() == id) {
                change(i);
            }
        }
    };

    const auto lines = QStringView(sdp).split(u'\n');
    for (auto line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        // No field may hold a carriage return (RFC 4566): a parser that ends lines at one would
        // read the rest as a line of its own, which this reader would not have seen.
        if (line.contains(u'\r')) {
            qWarning() << "Could not parse line" << line.toString();
            return false;
        }

        if (line.startsWith(u"m=")) {
            const auto pieces = line.mid(2).split(u' ');
            // The text is one media section: the payload types of a second one must not be
            // merged into this content.
            if (pieces.size() < 3 || hasMedia) {
                qWarning() << "Could not parse media" << line.toString();
                return false;
            }
            hasMedia = true;
            parsed.setDescriptionMedia(pieces[0].toString());
            for (qsizetype i = 3; i < pieces.size(); ++i) {
                const auto id = readPayloadId(pieces[i]);
                if (id.outOfRange) {
                    qWarning() << "Could not parse media" << line.toString();
                    return false;
                }
                if (id.id) {
                    KorviJinglePayloadType payloadType;
                    payloadType.setId(*id.id);
                    payloadTypes.append(payloadType);
                    parameterTexts.append(std::nullopt);
                }
            }
            continue;
        }

        if (!line.startsWith(u"a=")) {
            continue;
        }
        const auto attribute = line.mid(2);
        const auto colon = attribute.indexOf(u':');
        const auto name = colon < 0 ? attribute : attribute.left(colon);
        const auto value = colon < 0 ? QStringView() : attribute.mid(colon + 1);

        if (name == u"candidate") {
            const auto candidate = parseCandidate(attribute);
            if (!candidate) {
                qWarning() << "Could not parse candidate" << line.toString();
                return false;
            }
            parsed.addTransportCandidate(*candidate);
        } else if (name == u"fingerprint") {
            const auto pieces = value.split(u' ');
            if (pieces.size() >= 2) {
                const auto hash = pieces[0].toString();
                // A damaged fingerprint is ignored like a short line.
                if (const auto bytes = parseFingerprint(pieces[1], hash)) {
                    parsed.setTransportFingerprintHash(hash);
                    parsed.setTransportFingerprint(*bytes);
                }
            }
        } else if (name == u"fmtp") {
            const auto space = value.indexOf(u' ');
            const auto id = space < 0 ? PayloadId() : readPayloadId(value.left(space));
            if (space < 0 || id.outOfRange) {
                qWarning() << "Could not parse payload parameters" << line.toString();
                return false;
            }
            if (id.id) {
                const auto text = value.mid(space + 1).toString();
                forEachPayloadType(*id.id, [&](qsizetype i) { parameterTexts[i] = text; });
            }
        } else if (name == u"rtpmap") {
            const auto pieces = value.split(u' ');
            if (pieces.size() != 2) {
                continue;
            }
            const auto id = readPayloadId(pieces[0]);
            if (id.outOfRange) {
                qWarning() << "Could not parse payload type" << line.toString();
                return false;
            }
            if (!id.id) {
                continue;
            }
            const auto parts = pieces[1].split(u'/');
            forEachPayloadType(*id.id, [&](qsizetype i) {
                auto &payloadType = payloadTypes[i];
                payloadType.setName(parts[0].toString());
                if (parts.size() >= 2) {
                    payloadType.setClockrate(parseInt<quint32>(parts[1]).value_or(0));
                }
                if (parts.size() >= 3) {
                    payloadType.setChannels(parseInt<quint8>(parts[2]).value_or(0));
                }
            });
        } else if (name == u"ice-ufrag") {
            parsed.setTransportUser(value.toString());
        } else if (name == u"ice-pwd") {
            parsed.setTransportPassword(value.toString());
        } else if (name == u"setup") {
            parsed.setTransportFingerprintSetup(value.toString());
        } else if (name == u"ssrc") {
            const auto piece = value.left(value.indexOf(u' '));
            parsed.setDescriptionSsrc(parseInt<quint32>(piece).value_or(0));
        }
    }

    for (qsizetype i = 0; i < payloadTypes.size(); ++i) {
        if (const auto &text = parameterTexts[i]) {
            payloadTypes[i].setParameters(parseParameters(payloadTypes[i].name(), *text));
        }
    }
    parsed.setPayloadTypes(payloadTypes);
    *this = std::move(parsed);
    return true;
}

QString KorviJingleIq::Content::toSdp() const
{
    // Written verbatim, a value holding a line break would add lines of the peer's choosing.
    if (const auto field = unwritableValue(*this)) {
        qWarning() << "Could not write SDP: invalid" << *field;
        return {};
    }
    const auto candidates = transportCandidates();

    // The default address: a server-reflexive candidate of component 1 before any other, else
    // the one of highest priority; the first in list order among equals.
    const auto rank = [](const KorviJingleCandidate &candidate) {
        return std::pair(candidate.type() == KorviJingleCandidate::ServerReflexive,
                         qint64(candidate.priority()));
    };
    const KorviJingleCandidate *best = nullptr;
    for (const auto &candidate : candidates) {
        if (candidate.component() == 1 && (!best || rank(candidate) > rank(*best))) {
            best = &candidate;
        }
    }
    const QHostAddress address = best ? best->host() : QHostAddress(QHostAddress::AnyIPv4);
    const quint16 port = best ? best->port() : 0;

    const auto payloads = payloadTypes();
    QString sdp;
    const auto addLine = [&sdp](const QString &line) {
        sdp += line;
        sdp += u"\r\n";
    };

    QString formats;
    for (const auto &payloadType : payloads) {
        formats += u' ' + QString::number(payloadType.id());
    }
    addLine(u"m=%1 %2 RTP/AVP%3"_s.arg(descriptionMedia(), QString::number(port), formats));
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    addLine(u"c=%1"_s.arg(u"IN %1 %2"_s.arg(ipv6 ? u"IP6"_s : u"IP4"_s, address.toString())));

    for (const auto &payloadType : payloads) {
        auto rtpmap = u"a=rtpmap:%1 %2/%3"_s.arg(QString::number(payloadType.id()),
                                                 payloadType.name(),
                                                 QString::number(payloadType.clockrate()));
        if (payloadType.channels() > 1) {
            rtpmap += u'/' + QString::number(payloadType.channels());
        }
        addLine(rtpmap);

        const auto parameters = payloadType.parameters();
        std::optional<QString> parameterText;
        if (payloadType.name() == TelephoneEvent) {
            if (const auto events = parameters.constFind(TelephoneEventParameter.toString());
                events != parameters.cend()) {
                parameterText = *events;
            }
        } else if (!parameters.isEmpty()) {
            QStringList pieces;
            for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
                pieces.append(it.key() + u'=' + it.value());
            }
            parameterText = pieces.join(u"; "_s);
        }
        if (parameterText) {
            addLine(u"a=fmtp:%1 %2"_s.arg(QString::number(payloadType.id()), *parameterText));
        }
    }

    for (const auto &candidate : candidates) {
        addLine(u"a=candidate:%1 %2 %3 %4 %5 %6 typ %7 generation %8"_s.arg(
            candidate.foundation(), QString::number(candidate.component()), candidate.protocol(),
            QString::number(candidate.priority()), candidate.host().toString(),
            QString::number(candidate.port()), enumToString(candidate.type()).toString(),
            QString::number(candidate.generation())));
    }

    if (const auto user = transportUser(); !user.isEmpty()) {
        addLine(u"a=ice-ufrag:"_s + user);
    }
    if (const auto password = transportPassword(); !password.isEmpty()) {
        addLine(u"a=ice-pwd:"_s + password);
    }
    const auto fingerprint = transportFingerprint();
    const auto hash = transportFingerprintHash();
    if (!fingerprint.isEmpty() && !hash.isEmpty()) {
        addLine(u"a=fingerprint:%1 %2"_s.arg(
            hash, QString::fromLatin1(fingerprint.toHex(':').toUpper())));
    }
    if (const auto setup = transportFingerprintSetup(); !setup.isEmpty()) {
        addLine(u"a=setup:"_s + setup);
    }
    return sdp;
}
