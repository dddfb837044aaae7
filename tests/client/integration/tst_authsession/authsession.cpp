// SPDX-License-Identifier: LGPL-2.1-or-later
#include "authsession.h"

#include "korvidom_p.h"
#include "korvistreamelements_p.h"
#include "korvistreamfeatures.h"
#include "korvitestwait.h"
#include "korvixmlwriter_p.h"

#include <QDomDocument>
#include <QSslSocket>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Takes one client stream from connection to a usable session, driven by the elements the socket
// delivers. onElement sends each one to feature handling, the SASL manager at work, the ack
// manager or the check for bind and stream-management replies; what nobody takes ends up in
// received. The authentication coroutines suspend meanwhile, and m_inSasl1 and m_inSasl2 decide
// which manager gets the replies. Callers follow stage, where Failed is final and error keeps the
// first reason. The managers write through Sender, while header, bind and enable go straight to
// the socket. The configuration, token manager and optional ack manager must outlive the session.
AuthSession::AuthSession(KorviConfiguration &config, FastTokenManager &fast, StreamAckManager *acks,
                         Options options)
    : m_config(config)
    , m_fast(fast)
    , m_acks(acks)
    , m_options(std::move(options))
    , m_socket(this)
    , m_sender(this)
    , m_sasl(&m_sender)
    , m_sasl2(&m_sender)
{
    connect(this, &KorviLoggable::logMessage, this,
            [this](KorviLogger::MessageType, const QString &text) { log.append(text); });
    connect(&m_socket, &XmppSocket::started, this, &AuthSession::sendHeader);
    connect(&m_socket, &XmppSocket::stanzaReceived, this, &AuthSession::onElement);
    connect(&m_socket, &XmppSocket::errorOccurred, this, [this](const QString &text, auto) {
        // An error on an established session only marks the connection as lost: stage stays
        // Established and error stays empty, so a test can tell a drop from a failed negotiation.
        if (stage == Stage::Established) {
            connectionLost = true;
        } else {
            fail(u"socket: "_s + text);
        }
    });
    connect(&m_socket, &XmppSocket::disconnected, this, [this] {
        if (m_acks) {
            m_acks->disableStreamManagement();
        }
        if (stage == Stage::Established) {
            connectionLost = true;
        } else {
            // When a socket error was reported first, fail() ignores this call and the more
            // telling "socket: ..." text survives.
            fail(u"disconnected"_s);
        }
    });
}

AuthSession::~AuthSession() = default;

void AuthSession::connectToServer(const ServerAddress &address, const QSslConfiguration &ssl,
                                  const QString &peerName)
{
    // TLS configuration and peer name have to be in place before connecting, as the handshake uses
    // them. A default-constructed configuration is null and leaves the socket's own one alone.
    if (!ssl.isNull()) {
        m_socket.internalSocket()->setSslConfiguration(ssl);
    }
    if (!peerName.isEmpty()) {
        m_socket.internalSocket()->setPeerVerifyName(peerName);
    }
    m_socket.connectToHost(address);
}

// Parses the outgoing data to pick out the mechanism name: SASL sends "auth", SASL 2
// "authenticate". Data that is no complete XML document is still recorded and sent. A token
// attempt followed by a password retry leaves two names in mechanismsSent.
bool AuthSession::Sender::sendData(const QByteArray &data)
{
    session->sent.append(data);
    QDomDocument document;
    if (document.setContent(data, true)) {
        const auto element = document.documentElement();
        if (element.tagName() == u"auth" || element.tagName() == u"authenticate") {
            session->mechanismsSent.append(element.attribute(u"mechanism"_s));
        }
    }
    return session->m_socket.sendData(data);
}

// Failed also ends the wait, so a refused login does not run into the timeout. Callers have to
// look at stage to learn which of the two it was.
bool AuthSession::waitForSession(int timeoutMs)
{
    return KorviTest::waitUntil(
        [this] { return stage == Stage::Established || stage == Stage::Failed; }, timeoutMs);
}

void AuthSession::disconnectFromServer()
{
    m_socket.disconnectFromHost();
}

void AuthSession::sendHeader()
{
    m_socket.sendData(
        serializeXml(StreamOpen {m_config.domain(), {}, {}, u"1.0"_s, u"jabber:client"_s, {}}));
}

void AuthSession::fail(const QString &text)
{
    if (stage == Stage::Failed) {
        return;
    }
    error = text;
    stage = Stage::Failed;
}

void AuthSession::onElement(const QDomElement &element)
{
    if (element.isNull() || stage == Stage::Failed) {
        return;
    }
    // Features are sorted out ahead of the SASL checks, so that a manager never sees them as an
    // unexpected element, which would fail the session.
    if (KorviStreamFeatures::isStreamFeatures(element)) {
        onFeatures(element);
        return;
    }
    if (m_inSasl2) {
        if (m_sasl2.handleElement(element) == HandleElementResult::Rejected) {
            fail(u"Unexpected element received while handling SASL 2 authentication."_s);
        }
        return;
    }
    if (m_inSasl1) {
        if (m_sasl.handleElement(element) == HandleElementResult::Rejected) {
            fail(u"Unexpected element received while handling SASL 1 authentication."_s);
        }
        return;
    }
    if (m_acks && m_acks->handleElement(element)) {
        return;
    }
    // Stage and id must both match; another iq that arrives during binding falls through to
    // received.
    if (stage == Stage::Binding && element.tagName() == u"iq"
        && element.attribute(u"id"_s) == m_bindId) {
        if (element.attribute(u"type"_s) != u"result") {
            fail(u"Resource binding failed"_s);
            return;
        }
        const auto bindElement = BindElement::fromDom(firstChildElement(element, u"bind"));
        jid = bindElement ? bindElement->jid : QString();
        if (m_options.streamManagementAfterBind) {
            stage = Stage::EnablingStreamManagement;
            m_socket.sendData(serializeXml(SmEnable {true, 0}));
        } else {
            established();
        }
        return;
    }
    // Either answer completes the session, since a stream works without stream management too; a
    // refusal is merely kept in smFailed. Other elements leave the stage as it is and are
    // recorded.
    if (stage == Stage::EnablingStreamManagement) {
        if (auto enabled = SmEnabled::fromDom(element)) {
            smEnabled = std::move(enabled);
            if (m_acks) {
                m_acks->enableStreamManagement(true);
            }
            established();
            return;
        }
        if (auto failed = SmFailed::fromDom(element)) {
            smFailed = std::move(failed);
            established();
            return;
        }
    }
    received.append(element);
}

void AuthSession::onFeatures(const QDomElement &element)
{
    KorviStreamFeatures features;
    features.parse(element);
    if (m_authenticated && sasl2Success && sasl2Success->bound) {
        // Bound inline, nothing left to negotiate. The SASL 2 module of the test server sends
        // its post-authentication features on the same stream all the same.
        return;
    }
    if (m_authenticated) {
        // The new stream after SASL, or SASL 2 without Bind 2.
        if (features.bindMode() == KorviStreamFeatures::Disabled) {
            fail(u"no resource binding offered"_s);
            return;
        }
        bind();
        return;
    }

    stage = Stage::Authenticating;
    // SASL 2 wins when the server offers both and the configuration allows both. With SASL 2
    // switched off in the configuration, the same features lead to SASL.
    if (const auto sasl2 = features.sasl2Feature(); sasl2 && m_config.useSasl2Authentication()) {
        startSasl2(*sasl2);
    } else if (!features.authMechanisms().isEmpty() && m_config.useSASLAuthentication()) {
        authenticateSasl1(features.authMechanisms());
    } else {
        fail(u"no authentication offered"_s);
    }
}

// The mechanisms are taken by value because the coroutine goes on after onFeatures has returned
// and its features object is gone.
KorviTask<void> AuthSession::authenticateSasl1(QList<QString> mechanisms)
{
    m_inSasl1 = true;
    auto result = co_await m_sasl.authenticate(m_config, mechanisms, this).withContext(this);
    m_inSasl1 = false;
    if (auto *failure = std::get_if<AuthenticationFailure>(&result)) {
        authenticationError = failure->second;
        fail(failure->first);
        co_return;
    }
    Q_EMIT logMessage(KorviLogger::DebugMessage, u"Authenticated"_s);
    // Set before the new header goes out: the features of the restarted stream must lead
    // onFeatures to bind() and not to a second login.
    m_authenticated = true;
    m_socket.resetStream();
    sendHeader();
}

void AuthSession::startSasl2(const Sasl2::StreamFeature &feature)
{
    authenticateSasl2(feature);
}

KorviTask<void> AuthSession::authenticateSasl2(Sasl2::StreamFeature feature)
{
    m_inSasl2 = true;
    sasl2Used = true;

    Sasl2::Authenticate request;
    if (const auto &bind2 = feature.bind2Feature) {
        // Bind 2 extras are requested only if the server lists their namespace, so an option the
        // server lacks is dropped silently.
        const auto offers = [&bind2](QStringView ns) {
            return std::find(bind2->features.begin(), bind2->features.end(), ns)
                != bind2->features.end();
        };
        Bind2Request bindRequest;
        bindRequest.tag = m_config.resourcePrefix();
        bindRequest.carbonsEnable = m_options.carbons && offers(u"urn:xmpp:carbons:2");
        bindRequest.csiInactive = m_options.csiInactive && offers(u"urn:xmpp:csi:0");
        if (m_options.inlineStreamManagement && offers(u"urn:xmpp:sm:3")) {
            bindRequest.smEnable = SmEnable {true, 0};
        }
        request.bindRequest = std::move(bindRequest);
    }
    // The resume request travels beside the bind request. If the server cannot resume, the same
    // answer can carry both smFailed and a newly bound session.
    if (feature.streamResumptionAvailable && m_options.resume) {
        request.smResume = m_options.resume;
    }

    // The FAST part is left out after a failed attempt with the token; the token manager sees
    // the feature as the server sent it.
    auto offered = feature;
    if (m_fast.fastFailed) {
        offered.fast.reset();
    }
    m_fast.onSasl2Authenticate(request, feature);

    auto result = co_await m_sasl2.authenticate(std::move(request), m_config, offered, this)
                      .withContext(this);

    if (auto *failure = std::get_if<AuthenticationFailure>(&result)) {
        // A password retry needs two things: the failed attempt used the token, and the
        // configuration has a mechanism the server accepts. Otherwise the failure is final.
        if (m_sasl2.fastMechanismUsed && isSaslMechanismAvailable(m_config, feature.mechanisms)) {
            Q_EMIT logMessage(KorviLogger::InformationMessage,
                              u"FAST token authentication failed, retrying with password"_s);
            // The token manager has to hear of the failure first, because the new attempt reads
            // fastFailed while it builds its request.
            m_fast.onFastFailed();
            // m_inSasl2 stays set, as the new attempt needs it; clearing it after this call would
            // keep the replies from m_sasl2.
            startSasl2(feature);
            co_return;
        }
        m_inSasl2 = false;
        authenticationError = failure->second;
        fail(failure->first);
        co_return;
    }

    m_inSasl2 = false;
    m_authenticated = true;
    auto &success = std::get<Sasl2::Success>(result);
    Q_EMIT logMessage(KorviLogger::DebugMessage, u"Authenticated"_s);
    jid = success.authorizationIdentifier;
    m_fast.onSasl2Success(success);
    sasl2Success = success;

    if (success.smResumed) {
        smResumed = success.smResumed;
        if (m_acks) {
            // The server's count h is applied before stream management is switched on again, so
            // the queue first learns which stanzas had arrived before the connection broke.
            m_acks->handleAcknowledgement(success.smResumed->h);
            m_acks->enableStreamManagement(false);
        }
        established();
        co_return;
    }
    smFailed = success.smFailed;
    if (success.bound && success.bound->smEnabled) {
        smEnabled = success.bound->smEnabled;
        if (m_acks) {
            m_acks->enableStreamManagement(true);
        }
    }
    // A separate enable is sent only if Bind 2 did not already bring stream management. The
    // session then stands once onElement sees the answer.
    if (success.bound && m_options.streamManagementAfterBind && !smEnabled) {
        stage = Stage::EnablingStreamManagement;
        m_socket.sendData(serializeXml(SmEnable {true, 0}));
        co_return;
    }
    established();
}

void AuthSession::bind()
{
    // The stage and m_bindId are set before sending, since onElement recognises the reply by both.
    // The server may assign another resource than the one asked for, which is why jid is read from
    // the reply.
    stage = Stage::Binding;
    m_bindId = u"bind-1"_s;
    m_socket.sendData(serializeXmlWith(std::function<void(XmlWriter &)>([this](XmlWriter &w) {
        w.writeStartElement(u"iq");
        w.writeAttribute(u"id", m_bindId);
        w.writeAttribute(u"type", u"set");
        BindElement {{}, m_config.resource()}.toXml(w);
        w.writeEndElement();
    })));
}

void AuthSession::established()
{
    stage = Stage::Established;
}
