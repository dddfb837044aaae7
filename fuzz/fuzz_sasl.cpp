// SPDX-License-Identifier: LGPL-2.1-or-later
// SASL on both sides. A client mechanism runs inside the SASL or SASL 2 stage of the client
// stream against a server whose every step the input picks: the genuine next step of a correct
// server (computed here, independently of the library), or a challenge, success or other element
// with arbitrary content. A server mechanism is fed the genuine client's messages or arbitrary
// ones the same way.
//
// Checked: a client never accepts a login whose server proof (SCRAM signature, DIGEST-MD5
// "rspauth", FAST token proof) it was not given; a server never accepts a response that does not
// prove the password; an exchange that is genuine throughout succeeds; and, with the sanitizers'
// limits, nothing allocates without bound.
#include "korviconfiguration.h"
#include "korvifuzz.h"
#include "korvisasl2manager_p.h"
#include "korvisasl2useragent.h"
#include "korvisasldigestmd5_p.h"
#include "korvisaslmanager_p.h"
#include "korvisaslserver_p.h"
#include "korvixmppsocket_p.h"

#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QUuid>

#include <fuzzer/FuzzedDataProvider.h>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Bounds the loops of both runClient() and testServer(). A step whose element is skipped or cannot
// be parsed counts too, so an input of nothing but garbage still ends.
constexpr int MaximumSteps = 8;
// Key derivation is kept cheap; the library's own limit on iteration counts is a unit test.
constexpr int MaximumIterations = 64;

// The names and passwords hold the characters that need care: a comma and an equals sign separate
// SCRAM attributes, a quote or backslash must be escaped in DIGEST-MD5. Every user name fits ISO
// 8859-1 but the last password does not, so digestMd5Text() takes both of its branches.
const QString Domain = u"example.org"_s;
const QString Users[] = {u"user"_s, u"bob\\"_s, u"\u00e9l\u00e8ve"_s, u"a,b=c\"d"_s};
const QString Passwords[] = {u"pencil"_s, u"\u00e9"_s, u"p\\\"w"_s, u"\u4e2d\u6587"_s};
const QString TokenSecret = u"s3cr3t-token"_s;

// A mechanism and whether it is run through SASL 2 only. The HT ones are, because testClient()
// offers them as FAST mechanisms, which are part of the SASL 2 stream feature.
struct ClientCase
{
    const char *mechanism;
    bool sasl2Only;
};

// The input picks by position: inserting or reordering entries changes what saved inputs test. A
// new SCRAM or HT entry also needs its hash in scramHash() or htHash(), which otherwise fall back
// to SHA-1 and SHA-256.
const ClientCase ClientCases[] = {
    {"ANONYMOUS", false},           {"X-OAUTH2", false},       {"X-MESSENGER-OAUTH2", false},
    {"X-FACEBOOK-PLATFORM", false}, {"PLAIN", false},          {"DIGEST-MD5", false},
    {"SCRAM-SHA-1", false},         {"SCRAM-SHA-256", false},  {"SCRAM-SHA-512", false},
    {"SCRAM-SHA3-512", false},      {"HT-SHA-256-NONE", true}, {"HT-SHA3-512-NONE", true},
};

const char *const ServerMechanisms[] = {"PLAIN", "DIGEST-MD5", "ANONYMOUS"};

// Takes the place of the connection: what a manager sends is kept in order and reported as sent.
// runClient() reads the last entry as the client's current message.
class RecordingSocket : public SendDataInterface
{
public:
    bool sendData(const QByteArray &data) override
    {
        sent.append(data);
        return true;
    }
    QList<QByteArray> sent;
};

QByteArray hashBytes(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(data, algorithm);
}

QByteArray md5Hex(const QByteArray &data)
{
    return hashBytes(data, QCryptographicHash::Md5).toHex();
}

// What RFC 2831 hashes of a user name or password sent as UTF-8: ISO 8859-1 where the text can
// be written in it, else UTF-8.
QByteArray digestMd5Text(const QString &text)
{
    const bool latin1
        = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xff; });
    return latin1 ? text.toLatin1() : text.toUtf8();
}

QByteArray digestMd5Quoted(const QByteArray &value)
{
    QByteArray escaped = value;
    // Backslashes must be doubled first; the other way round, the backslash put before a quote
    // would be doubled as well. The name a,b=c"d becomes "a,b=c\"d" with its outer quotes.
    escaped.replace("\\", "\\\\");
    escaped.replace("\"", "\\\"");
    return '"' + escaped + '"';
}

// Serves both directions: the client's response is calculated with the method "AUTHENTICATE", the
// server's rspauth with an empty method and otherwise equal values. User and password come as text
// because their hashed encoding is chosen here.
QByteArray digestMd5Digest(const QByteArray &method, const QString &user, const QByteArray &realm,
                           const QString &password, const QByteArray &nonce,
                           const QByteArray &cnonce, const QByteArray &nc,
                           const QByteArray &digestUri)
{
    // The raw 16 bytes go into the next hash, not their hexadecimal form; only the outer hashes
    // are written as hex. Mixing nonce and cnonce into ha1 is what "md5-sess" asks for.
    const QByteArray secret = hashBytes(
        digestMd5Text(user) + ':' + realm + ':' + digestMd5Text(password), QCryptographicHash::Md5);
    const QByteArray ha1 = md5Hex(secret + ':' + nonce + ':' + cnonce);
    const QByteArray ha2 = md5Hex(method + ':' + digestUri);
    return md5Hex(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ":auth:" + ha2);
}

QCryptographicHash::Algorithm scramHash(const QString &mechanism)
{
    if (mechanism == u"SCRAM-SHA-256") {
        return QCryptographicHash::Sha256;
    }
    if (mechanism == u"SCRAM-SHA-512") {
        return QCryptographicHash::Sha512;
    }
    if (mechanism == u"SCRAM-SHA3-512") {
        return QCryptographicHash::RealSha3_512;
    }
    // SCRAM-SHA-1 and any name not listed above end here.
    return QCryptographicHash::Sha1;
}

QCryptographicHash::Algorithm htHash(const QString &mechanism)
{
    return mechanism.startsWith(u"HT-SHA3-512") ? QCryptographicHash::RealSha3_512
                                                : QCryptographicHash::Sha256;
}

// "a=value" parts of a SCRAM message.
QByteArray scramAttribute(const QByteArray &message, char name)
{
    // The first part with the name wins, and everything after its first equals sign is the value,
    // so base64 padding survives: 's' in "r=ab,s=QQ==,i=4" gives "QQ==". An absent attribute and
    // an empty one both give an empty array.
    for (const auto &part : message.split(',')) {
        if (part.size() >= 2 && part.at(0) == name && part.at(1) == '=') {
            return part.mid(2);
        }
    }
    return {};
}

QDomElement toElement(const QByteArray &xml)
{
    // Only the first element counts. The result is null if the reader delivers none, which callers
    // have to check before using it.
    const auto stream = KorviFuzz::readStream(xml);
    return stream.elements.isEmpty() ? QDomElement() : stream.elements.first();
}

// The SASL data a client sent last: the text of "auth", "response" or SASL 2's
// "initial-response", decoded.
std::optional<QByteArray> sentSaslData(const QByteArray &xml)
{
    // No value means that the bytes could not be read as an element; an empty array means that the
    // client sent no data or empty data. runClient() ends the run without a verdict on the former
    // and passes the latter to the server.
    auto element = toElement(xml);
    if (element.isNull()) {
        return std::nullopt;
    }
    if (element.localName() == u"authenticate") {
        element = element.firstChildElement(u"initial-response"_s);
        if (element.isNull()) {
            return QByteArray();
        }
    }
    const auto text = element.text();
    // SASL writes data that is present but empty as a single "=", which is not base64 and must be
    // caught before decoding.
    if (text == u"=") {
        return QByteArray();
    }
    return QByteArray::fromBase64(text.toLatin1());
}

// The correct server of the client's chosen mechanism: what it sends next, and whether it has
// sent a proof that the client may accept.
class GenuineServer
{
public:
    GenuineServer(QString mechanism, QString user, QString password)
        : m_mechanism(std::move(mechanism))
        , m_user(std::move(user))
        , m_password(std::move(password))
    { }

    struct Step
    {
        enum Kind { Challenge, Success };
        Kind kind;
        // No value and an empty value differ on the wire: saslElement() writes the first as an
        // element without data and the second as explicitly empty data.
        std::optional<QByteArray> data;
    };

    // The next step after the client's last message; nothing when the correct server would end
    // the exchange with a failure.
    std::optional<Step> next(const QByteArray &clientMessage, FuzzedDataProvider &provider)
    {
        // Consumed for every mechanism, also for those that ignore it. When set, SCRAM and
        // DIGEST-MD5 deliver the server's proof within the success element; otherwise it goes out
        // as one more challenge, and a bare success follows the client's next message.
        const bool asAdditionalData = provider.ConsumeBool();
        if (m_mechanism.startsWith(u"SCRAM-")) {
            return nextScram(clientMessage, provider, asAdditionalData);
        }
        if (m_mechanism == u"DIGEST-MD5") {
            return nextDigestMd5(clientMessage, provider, asAdditionalData);
        }
        if (m_mechanism.startsWith(u"HT-")) {
            // The first message is the user name, a NUL and the HMAC of "Initiator" keyed with the
            // token. The "NONE" variants have no channel binding, so no further data enters the
            // HMAC. The whole exchange is decided in this one step.
            const auto expected = m_user.toUtf8() + '\0'
                + QMessageAuthenticationCode::hash("Initiator", TokenSecret.toUtf8(),
                                                   htHash(m_mechanism));
            if (clientMessage != expected) {
                clientWrong = true;
                return std::nullopt;
            }
            QMessageAuthenticationCode hmac(htHash(m_mechanism), TokenSecret.toUtf8());
            hmac.addData(QByteArrayLiteral("Responder"));
            proofSent = true;
            finished = true;
            return Step {Step::Success, hmac.result()};
        }
        // This mechanism's client needs a challenge with a method and a nonce before it can
        // answer, hence one extra round.
        if (m_mechanism == u"X-FACEBOOK-PLATFORM" && m_step == 0) {
            m_step = 1;
            return Step {Step::Challenge, QByteArrayLiteral("method=auth.xmpp_login&nonce=n1")};
        }
        // The remaining mechanisms reach this point without their message being examined, and the
        // server proves nothing; a genuine run only shows that the client completes.
        finished = true;
        return Step {Step::Success, std::nullopt};
    }

    // Set when the proof is handed out, before the client has seen it. runClient() compares a
    // successful login with this flag.
    bool proofSent = false;
    // Set together with a genuine success step. A proof sent as a challenge sets proofSent but
    // leaves this false until the closing success.
    bool finished = false;
    // The client's own proof was wrong: a correct server refuses it.
    bool clientWrong = false;
    // The client went on after a server-first message with a mandatory extension.
    bool answeredMandatoryExtension = false;

private:
    // Moves through m_step: 0 answers the client's first message with nonce, salt and iteration
    // count, 1 checks the client's proof and returns the server's signature, 2 closes with a
    // success. A refusal leaves the step unchanged, as runClient() then stops.
    std::optional<Step> nextScram(const QByteArray &clientMessage, FuzzedDataProvider &provider,
                                  bool asAdditionalData)
    {
        const auto hash = scramHash(m_mechanism);
        if (m_step == 0) {
            // "n,," says that the client uses no channel binding and no authorization identity.
            // The signed message contains only what follows, so these three bytes are cut off.
            if (!clientMessage.startsWith("n,,")) {
                clientWrong = true;
                return std::nullopt;
            }
            m_clientFirstBare = clientMessage.mid(3);
            const auto suffix
                = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange(1, 8));
            m_salt = QByteArray::fromStdString(
                provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange(1, 16)));
            m_iterations = provider.ConsumeIntegralInRange(1, MaximumIterations);
            // The full nonce must begin with the client's own. The suffix is encoded in URL-safe
            // base64 without padding, because a raw comma among the input's bytes would end the
            // attribute early.
            m_nonce = scramAttribute(m_clientFirstBare, 'r')
                + QByteArray::fromStdString(suffix).toBase64(QByteArray::Base64UrlEncoding
                                                             | QByteArray::OmitTrailingEquals);
            // Kept exactly as sent, since both proofs cover it. The salt "A" with 4 iterations
            // gives ",s=QQ==,i=4" after the nonce.
            m_serverFirst = "r=" + m_nonce + ",s=" + m_salt.toBase64()
                + ",i=" + QByteArray::number(m_iterations);
            // An extension after the standard attributes, named by a letter SCRAM leaves free;
            // "m" is the mandatory one the client must refuse.
            if (provider.ConsumeBool()) {
                const char name = provider.PickValueInArray({'m', 'x', 'y', 'z', 'A', 'Q'});
                auto value = QByteArray::fromStdString(provider.ConsumeRandomLengthString(32));
                // A comma would start another attribute and a NUL is not allowed in a value, so
                // both are removed; the message stays well formed and a genuine client has no
                // other reason to refuse it.
                value.replace(',', "").replace('\0', "");
                m_serverFirst += ',' + QByteArray(1, name) + '=' + value;
                m_mandatoryExtension = name == 'm';
            }
            m_step = 1;
            return Step {Step::Challenge, m_serverFirst};
        }
        if (m_step == 1) {
            // Raised before the message is checked: a client that refuses has ended its task, so
            // being asked for another step at all means that it went on. runClient() looks at this
            // flag before the returned step.
            if (m_mandatoryExtension) {
                answeredMandatoryExtension = true;
            }
            // The proof is the last attribute, and the signature covers everything before ",p=".
            // The "c" value must be "biws", the base64 form of the "n,," header, and the nonce
            // must be the complete one, suffix included.
            const auto proofAt = clientMessage.indexOf(",p=");
            if (proofAt < 0 || scramAttribute(clientMessage, 'r') != m_nonce
                || scramAttribute(clientMessage, 'c') != "biws") {
                clientWrong = true;
                return std::nullopt;
            }
            const auto withoutProof = clientMessage.left(proofAt);
            // The derived key must be as long as the hash, for example 20 bytes for SHA-1 and 64
            // for SHA-512.
            const auto saltedPassword = QPasswordDigestor::deriveKeyPbkdf2(
                hash, m_password.toUtf8(), m_salt, m_iterations,
                quint64(QCryptographicHash::hashLength(hash)));
            // Both sides sign these three messages joined by commas, byte for byte as exchanged.
            // An added extension is therefore covered too.
            const auto authMessage = m_clientFirstBare + ',' + m_serverFirst + ',' + withoutProof;
            const auto clientKey
                = QMessageAuthenticationCode::hash("Client Key", saltedPassword, hash);
            const auto clientSignature
                = QMessageAuthenticationCode::hash(authMessage, hashBytes(clientKey, hash), hash);
            // The client sends its key XORed with a signature made with the hash of that key. Both
            // are outputs of the same hash and equally long, so indexing the signature by the
            // proof's size stays in range.
            QByteArray expectedProof = clientKey;
            for (qsizetype i = 0; i < expectedProof.size(); ++i) {
                expectedProof[i] = char(expectedProof.at(i) ^ clientSignature.at(i));
            }
            if (QByteArray::fromBase64(scramAttribute(clientMessage, 'p')) != expectedProof) {
                clientWrong = true;
                return std::nullopt;
            }
            // Derived from the same salted password under another label, so that only a side
            // knowing the password, or keys derived from it, can produce the signature. It is sent
            // only after the client's proof has matched.
            const auto serverKey
                = QMessageAuthenticationCode::hash("Server Key", saltedPassword, hash);
            const auto serverFinal
                = "v=" + QMessageAuthenticationCode::hash(authMessage, serverKey, hash).toBase64();
            proofSent = true;
            if (asAdditionalData) {
                finished = true;
                return Step {Step::Success, serverFinal};
            }
            m_step = 2;
            return Step {Step::Challenge, serverFinal};
        }
        finished = true;
        return Step {Step::Success, std::nullopt};
    }

    // Has the same three steps as nextScram(), but the server speaks first, so step 0 ignores the
    // client's message.
    std::optional<Step> nextDigestMd5(const QByteArray &clientMessage, FuzzedDataProvider &provider,
                                      bool asAdditionalData)
    {
        if (m_step == 0) {
            // Base64 turns arbitrary input bytes into printable text without quotes or
            // backslashes.
            m_nonce = QByteArray::fromStdString(
                          provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange(1, 12)))
                          .toBase64();
            m_step = 1;
            return Step {Step::Challenge,
                         "realm=" + digestMd5Quoted(Domain.toUtf8())
                             + ",nonce=" + digestMd5Quoted(m_nonce)
                             + ",qop=\"auth\",charset=utf-8,algorithm=md5-sess"};
        }
        if (m_step == 1) {
            // The library's parser splits the fields, but the expected digest is calculated by
            // digestMd5Digest(). Realm, cnonce and nc are taken from the response, as the digest
            // covers them; nonce, digest-uri, user name and qop must have the expected values.
            const auto response = KorviSaslDigestMd5::parseMessage(clientMessage);
            const auto value = [&](const char *key) { return response.value(QByteArray(key)); };
            const auto digestUri = "xmpp/" + Domain.toUtf8();
            if (value("nonce") != m_nonce || value("digest-uri") != digestUri
                || value("username") != m_user.toUtf8() || value("qop") != "auth"
                || value("response")
                    != digestMd5Digest("AUTHENTICATE", m_user, value("realm"), m_password, m_nonce,
                                       value("cnonce"), value("nc"), digestUri)) {
                clientWrong = true;
                return std::nullopt;
            }
            const auto rspauth = "rspauth="
                + digestMd5Digest({}, m_user, value("realm"), m_password, m_nonce, value("cnonce"),
                                  value("nc"), digestUri);
            proofSent = true;
            if (asAdditionalData) {
                finished = true;
                return Step {Step::Success, rspauth};
            }
            m_step = 2;
            return Step {Step::Challenge, rspauth};
        }
        finished = true;
        return Step {Step::Success, std::nullopt};
    }

    QString m_mechanism;
    QString m_user;
    QString m_password;
    // 0: no challenge sent; 1: the first challenge is out; 2: the proof went out as a challenge
    // and only the success is left.
    int m_step = 0;
    QByteArray m_clientFirstBare;
    QByteArray m_serverFirst;
    // For SCRAM the client's nonce with the server's suffix, for DIGEST-MD5 the server's nonce
    // alone.
    QByteArray m_nonce;
    QByteArray m_salt;
    int m_iterations = 1;
    bool m_mandatoryExtension = false;
};

QByteArray saslElement(bool sasl2, GenuineServer::Step::Kind kind,
                       const std::optional<QByteArray> &data)
{
    // Encoding in base64 keeps arbitrary bytes from breaking the XML. Empty data becomes "=",
    // missing data no text at all.
    const auto text = data ? (data->isEmpty() ? QByteArray("=") : data->toBase64()) : QByteArray();
    if (!sasl2) {
        const QByteArray name = kind == GenuineServer::Step::Challenge ? "challenge" : "success";
        return "<" + name + " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + text + "</" + name + ">";
    }
    if (kind == GenuineServer::Step::Challenge) {
        return "<challenge xmlns='urn:xmpp:sasl:2'>" + text + "</challenge>";
    }
    // Within SASL 2's success, empty data is an empty "additional-data" element rather than "=",
    // and missing data leaves the element out.
    const QByteArray additional = data ? "<additional-data>"
            + (data->isEmpty() ? QByteArray() : data->toBase64()) + "</additional-data>"
                                       : QByteArray();
    return "<success xmlns='urn:xmpp:sasl:2'>" + additional
        + "<authorization-identifier>user@example.org/r</authorization-identifier></success>";
}

// Sets just the credentials that the mechanism uses. The values must agree with those given to
// GenuineServer, or a correct client would be reported as wrong.
KorviConfiguration configuration(const QString &mechanism, const QString &user,
                                 const QString &password)
{
    KorviConfiguration config;
    config.setDomain(Domain);
    config.setUser(mechanism == u"ANONYMOUS" ? QString() : user);
    if (mechanism == u"X-OAUTH2") {
        config.setGoogleAccessToken(u"google-token"_s);
    } else if (mechanism == u"X-MESSENGER-OAUTH2") {
        config.setWindowsLiveAccessToken(u"d2koYA14et99k1rign=="_s);
    } else if (mechanism == u"X-FACEBOOK-PLATFORM") {
        config.setFacebookAccessToken(u"facebook-token"_s);
        config.setFacebookAppId(u"app-id"_s);
    } else if (mechanism.startsWith(u"HT-")) {
        // The name is converted without a check, so each HT entry of ClientCases must be one that
        // fromString() knows.
        config.credentialData().htToken
            = HtToken {*SaslHtMechanism::fromString(mechanism), TokenSecret, {}};
        config.setSasl2UserAgent(KorviSasl2UserAgent(
            QUuid(u"d4565fa7-4d72-4749-b3d3-740edbf87770"_s), u"fuzz"_s, u"fuzz"_s));
        config.setUseFastTokenAuthentication(true);
    } else if (mechanism != u"ANONYMOUS") {
        config.setPassword(password);
    }
    config.setSaslAuthMechanism(mechanism);
    return config;
}

// Must list exactly the mechanisms for which GenuineServer sets proofSent. One listed without it
// would be reported at every successful login; one left out would never have its proof checked.
bool provesServer(const QString &mechanism)
{
    return mechanism.startsWith(u"SCRAM-") || mechanism == u"DIGEST-MD5"
        || mechanism.startsWith(u"HT-");
}

// A template, as the managers of SASL and SASL 2 and their tasks have different types. At least
// one message must have been sent already, because the genuine step reads the last one.
template<typename Manager, typename Task>
void runClient(Manager &manager, Task &task, RecordingSocket &socket, const QString &mechanism,
               GenuineServer &server, bool sasl2, FuzzedDataProvider &provider)
{
    // Cleared by any made-up element. After one, the client may rightly answer in a way the
    // genuine server refuses, or fail, so neither is reported any more.
    bool genuineThroughout = true;
    for (int step = 0; step < MaximumSteps && !task.await_ready(); ++step) {
        QByteArray xml;
        switch (provider.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            const auto clientMessage = sentSaslData(socket.sent.last());
            const auto next = clientMessage ? server.next(*clientMessage, provider) : std::nullopt;
            if (server.answeredMandatoryExtension) {
                KorviFuzz::fail("the client went on despite a mandatory SCRAM extension",
                                QString::fromUtf8(socket.sent.last()));
            }
            // Either the client's message could not be read or a correct server would refuse it.
            // Only a refusal after nothing but genuine steps is the client's mistake.
            if (!next) {
                if (server.clientWrong && genuineThroughout) {
                    KorviFuzz::fail("the client's answer to a genuine server is wrong",
                                    mechanism + u": "_s + QString::fromUtf8(socket.sent.last()));
                }
                return;
            }
            xml = saslElement(sasl2, next->kind, next->data);
            break;
        }
        case 1: {
            genuineThroughout = false;
            const auto data = QByteArray::fromStdString(provider.ConsumeRandomLengthString(256));
            // Iteration counts up to the library's limit are accepted and cost up to seconds of
            // key derivation each; the harness keeps them small.
            const auto parts = data.split(',');
            // Looks at each comma-separated part: "i=64" goes through, "i=65" drops the challenge
            // and uses up the step.
            if (std::any_of(parts.cbegin(), parts.cend(), [](const QByteArray &part) {
                    return part.startsWith("i=") && part.mid(2).toInt() > MaximumIterations;
                })) {
                continue;
            }
            xml = saslElement(sasl2, GenuineServer::Step::Challenge, data);
            break;
        }
        // A success that the server did not issue, with or without data. For a mechanism whose
        // server proves itself, the client may accept it only if the proof arrived before, for
        // instance as a SCRAM challenge.
        case 2: {
            genuineThroughout = false;
            std::optional<QByteArray> data;
            if (provider.ConsumeBool()) {
                data = QByteArray::fromStdString(provider.ConsumeRandomLengthString(256));
            }
            xml = saslElement(sasl2, GenuineServer::Step::Success, data);
            break;
        }
        // Raw bytes in place of a well-formed SASL element, so that other elements and broken XML
        // are tried too. What yields no element is skipped below.
        default:
            genuineThroughout = false;
            xml = QByteArray::fromStdString(provider.ConsumeRandomLengthString(512));
            break;
        }
        const auto element = toElement(xml);
        if (element.isNull()) {
            continue;
        }
        manager.handleElement(element);
    }
    // The steps ran out in the middle of the exchange, which says nothing about the outcome.
    if (!task.await_ready()) {
        return;
    }
    const auto result = task.await_resume();
    // The first alternative of the result is the successful login, the second an error whose first
    // member is its text.
    const bool succeeded = result.index() == 0;
    if (succeeded && provesServer(mechanism) && !server.proofSent) {
        KorviFuzz::fail("the client accepted a login without the server's proof", mechanism);
    }
    // Requiring a finished server matters: a client that rightly refuses the extension "m" fails
    // in a genuine exchange too, but before the server's success.
    if (!succeeded && genuineThroughout && server.finished) {
        KorviFuzz::fail("a genuine exchange failed",
                        mechanism + u": "_s + std::get<1>(result).first);
    }
}

void testClient(FuzzedDataProvider &provider)
{
    const auto &testCase = provider.PickValueInArray(ClientCases);
    const auto mechanism = QString::fromLatin1(testCase.mechanism);
    const auto &user = provider.PickValueInArray(Users);
    const auto &password = provider.PickValueInArray(Passwords);
    // The input's choice is consumed only where there is one; for the HT mechanisms no value is
    // taken.
    const bool sasl2 = testCase.sasl2Only || provider.ConsumeBool();
    const auto config = configuration(mechanism, user, password);
    GenuineServer server(mechanism, user, password);
    // Declared before the managers, which hold a pointer to it, so that it is destroyed after
    // them.
    RecordingSocket socket;

    if (!sasl2) {
        SaslManager manager(&socket);
        auto task = manager.authenticate(config, {mechanism}, nullptr);
        // Nothing to drive if the client gave up at once or sent nothing; runClient() depends on a
        // first message.
        if (task.await_ready() || socket.sent.isEmpty()) {
            return;
        }
        runClient(manager, task, socket, mechanism, server, false, provider);
        return;
    }
    Sasl2::StreamFeature feature;
    // A token mechanism is offered in the FAST part of the feature, with PLAIN as the ordinary
    // mechanism next to it. Any other is the only one offered, so the client cannot choose a
    // different one.
    if (mechanism.startsWith(u"HT-")) {
        feature.mechanisms = {u"PLAIN"_s};
        feature.fast = FastFeature {};
        feature.fast->mechanisms = {mechanism};
    } else {
        feature.mechanisms = {mechanism};
    }
    Sasl2Manager manager(&socket);
    auto task = manager.authenticate(Sasl2::Authenticate {}, config, feature, nullptr);
    if (task.await_ready() || socket.sent.isEmpty()) {
        return;
    }
    runClient(manager, task, socket, mechanism, server, true, provider);
}

// The genuine DIGEST-MD5 client's response to the server's challenge.
QByteArray digestMd5Response(const QByteArray &challenge, const QString &user,
                             const QString &password, const QByteArray &cnonce)
{
    const auto message = KorviSaslDigestMd5::parseMessage(challenge);
    const auto nonce = message.value("nonce");
    const auto realm = message.value("realm");
    // The service name is taken from the realm, which testServer() sets to the domain. The same
    // URI must enter the digest and the expected rspauth.
    const auto digestUri = "xmpp/" + realm;
    const QByteArray nc = "00000001";
    return "username=" + digestMd5Quoted(user.toUtf8()) + ",realm=" + digestMd5Quoted(realm)
        + ",nonce=" + digestMd5Quoted(nonce) + ",cnonce=" + digestMd5Quoted(cnonce) + ",nc=" + nc
        + ",qop=auth,digest-uri=" + digestMd5Quoted(digestUri) + ",response="
        + digestMd5Digest("AUTHENTICATE", user, realm, password, nonce, cnonce, nc, digestUri)
        + ",charset=utf-8";
}

// The roles are reversed here: the library is the server, and the client's messages are either
// built correctly or taken from the input. The loop ends at the first verdict or after
// MaximumSteps.
void testServer(FuzzedDataProvider &provider)
{
    const auto mechanism = QString::fromLatin1(provider.PickValueInArray(ServerMechanisms));
    const auto &user = provider.PickValueInArray(Users);
    const auto &password = provider.PickValueInArray(Passwords);
    auto server = KorviSaslServer::create(mechanism);
    server->setRealm(Domain);
    const auto cnonce = QByteArray::fromStdString(provider.ConsumeBytesAsString(8)).toHex();

    QByteArray challenge;
    QByteArray expectedRspauth;
    bool genuineThroughout = true;
    // Concerns the current request only, unlike genuineThroughout: an accepted response must
    // itself be genuine, whatever came before it.
    bool lastGenuine = false;
    for (int step = 0; step < MaximumSteps; ++step) {
        QByteArray request;
        lastGenuine = provider.ConsumeBool();
        if (lastGenuine) {
            if (mechanism == u"PLAIN") {
                // An empty authorization identity, then user and password, each after a NUL.
                request = QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8();
            } else if (mechanism == u"DIGEST-MD5" && !challenge.isEmpty()
                       && !challenge.startsWith("rspauth=")) {
                request = digestMd5Response(challenge, user, password, cnonce);
                const auto realm = KorviSaslDigestMd5::parseMessage(challenge).value("realm");
                expectedRspauth = "rspauth="
                    + digestMd5Digest({}, user, realm, password,
                                      KorviSaslDigestMd5::parseMessage(challenge).value("nonce"),
                                      cnonce, "00000001", "xmpp/" + realm);
            }
        } else {
            genuineThroughout = false;
            request = QByteArray::fromStdString(provider.ConsumeRandomLengthString(256));
        }

        QByteArray response;
        auto result = server->respond(request, response);
        if (result == KorviSaslServer::NeedsCredentials) {
            if (mechanism == u"PLAIN") {
                const auto parts = request.split('\0');
                if (parts.size() != 3 || server->username() != QString::fromUtf8(parts.at(1))
                    || server->password() != QString::fromUtf8(parts.at(2))) {
                    KorviFuzz::fail("PLAIN hands over other credentials than it received",
                                    server->username() + u'/' + server->password());
                }
                return;
            }
            server->setPassword(password);
            result = server->respond(request, response);
        }
        switch (result) {
        case KorviSaslServer::SendChallenge:
            if (mechanism == u"DIGEST-MD5" && response.startsWith("rspauth=")) {
                if (!lastGenuine) {
                    KorviFuzz::fail("the server accepted a forged DIGEST-MD5 response",
                                    QString::fromUtf8(request));
                }
                if (response != expectedRspauth) {
                    KorviFuzz::fail("the server's rspauth is wrong", QString::fromUtf8(response));
                }
            }
            challenge = response;
            break;
        case KorviSaslServer::Authenticated:
            if (mechanism == u"DIGEST-MD5" && !challenge.startsWith("rspauth=")) {
                KorviFuzz::fail("the server authenticated without a checked response",
                                QString::fromUtf8(request));
            }
            return;
        case KorviSaslServer::Rejected:
            if (genuineThroughout) {
                KorviFuzz::fail("the server refused the genuine client",
                                mechanism + u": "_s + QString::fromUtf8(request));
            }
            return;
        case KorviSaslServer::NeedsCredentials:
            KorviFuzz::fail("the server asks for credentials twice", mechanism);
        }
    }
}

void testOne(const QByteArray &input)
{
    FuzzedDataProvider provider(reinterpret_cast<const uint8_t *>(input.constData()),
                                size_t(input.size()));
    if (provider.ConsumeIntegralInRange(0, 3) == 0) {
        testServer(provider);
    } else {
        testClient(provider);
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)
