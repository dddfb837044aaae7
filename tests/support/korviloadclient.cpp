// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviloadclient.h"

#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace KorviTest {

// The socket's signals move the client on: connected() opens the plain stream and waits for its
// features, encrypted() opens the second stream inside TLS, and onReadyRead() takes all the steps
// between and after.
LoadClient::LoadClient(const QSslConfiguration &tls, Plan plan, QObject *parent)
    : QObject(parent)
    , m_plan(std::move(plan))
{
    m_socket.setSslConfiguration(tls);
    // start() connects to an address, so the name to check the certificate against has to be given
    // separately.
    m_socket.setPeerVerifyName(m_plan.domain);
    connect(&m_socket, &QSslSocket::connected, this, [this] {
        m_stage = Features;
        openStream();
    });
    connect(&m_socket, &QSslSocket::encrypted, this, [this] {
        m_stage = Auth;
        openStream();
    });
    connect(&m_socket, &QSslSocket::readyRead, this, [this] { onReadyRead(); });
    // One broken connection can raise several of these signals; reach() lets only the first of
    // them count. TLS errors are not ignored, so they end the attempt.
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this] { reach(false); });
    connect(&m_socket, &QSslSocket::sslErrors, this, [this] { reach(false); });
    connect(&m_socket, &QSslSocket::disconnected, this, [this] { reach(false); });
}

void LoadClient::start(const QHostAddress &address, quint16 port)
{
    m_timer.start();
    // The local address must be bound before connecting; the local port is still chosen by the
    // system.
    if (!m_plan.localAddress.isNull()) {
        m_socket.bind(m_plan.localAddress);
    }
    m_socket.connectToHost(address, port);
}

void LoadClient::send(const QByteArray &data)
{
    m_socket.write(data);
}

void LoadClient::close()
{
    // Drops unsent data. If nothing has been reported yet, the disconnect that follows is reported
    // as finished(false).
    m_socket.abort();
}

void LoadClient::openStream()
{
    // Leftovers of the previous stream, such as its features, must not be taken for those of the
    // new one.
    m_buffer.clear();
    m_socket.write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                   "xmlns:stream='http://etherx.jabber.org/streams' to='"
                   + m_plan.domain.toUtf8() + "' version='1.0'>");
}

// Reports the goal or the failure once; what follows a success is only relayed.
void LoadClient::reach(bool ok)
{
    if (m_reported) {
        return;
    }
    // Set before the signal, because a slot may close the client, and the disconnect then comes
    // back into this function.
    m_reported = true;
    m_elapsedMs = m_timer.elapsed();
    // A success leaves the stage as it is: with the goal Tls the client stays in Auth, with the
    // goal Restart in Restart.
    if (!ok) {
        m_stage = Failed;
    }
    Q_EMIT finished(ok);
    if (ok && m_plan.closeAtGoal) {
        m_socket.abort();
    }
}

void LoadClient::onReadyRead()
{
    const auto data = m_socket.readAll();
    if (m_stage == Ready || m_reported) {
        if (m_stage == Ready) {
            Q_EMIT received(data);
        }
        return;
    }
    // A tag may be split between reads, "<succ" and then "ess", so the search runs over everything
    // since the last step.
    m_buffer += data;
    // Taken before the failure check below, so that a refused login is timed too. A request sent
    // at 100 ms and answered at 130 ms gives 30.
    if (m_stage == Restart && m_authenticationMs < 0
        && (m_buffer.contains("<success") || m_buffer.contains("<failure"))) {
        m_authenticationMs = m_timer.elapsed() - m_authStart;
    }
    if (m_buffer.contains("<stream:error") || m_buffer.contains("<failure")) {
        reach(false);
        return;
    }
    switch (m_stage) {
    case Connecting:
        break;
    case Features:
        if (m_buffer.contains("</stream:features>")) {
            m_buffer.clear();
            m_stage = Tls;
            m_socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        }
        break;
    case Tls:
        if (m_buffer.contains("<proceed")) {
            m_buffer.clear();
            if (m_plan.pauseBeforeHandshakeMs > 0) {
                // With this object as context, the timer does nothing if the client is deleted
                // during the pause.
                QTimer::singleShot(m_plan.pauseBeforeHandshakeMs, this,
                                   [this] { m_socket.startClientEncryption(); });
            } else {
                m_socket.startClientEncryption();
            }
        }
        break;
    case Auth:
        if (m_buffer.contains("</stream:features>")) {
            m_buffer.clear();
            if (m_plan.goal == Tls) {
                reach(true);
                return;
            }
            // PLAIN joins an empty authorization identity, the user and the password with NUL
            // bytes: NUL, "alice", NUL, "secret". The first NUL is built as a one-byte array
            // because a string literal would end at it.
            const auto credentials = (QByteArray(1, '\0') + m_plan.user.toUtf8() + '\0'
                                      + m_plan.password.toUtf8())
                                         .toBase64();
            m_authStart = m_timer.elapsed();
            m_socket.write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
                           + credentials + "</auth>");
            m_stage = Restart;
        }
        break;
    case Restart:
        if (m_buffer.contains("<success")) {
            if (m_plan.goal == Restart) {
                reach(true);
                return;
            }
            m_stage = Bind;
            openStream();
        }
        break;
    case Bind:
        // Two answers arrive in this stage: the features, which trigger the bind request, and then
        // its result. m_bindSent tells them apart.
        if (m_buffer.contains("</stream:features>") && !m_bindSent) {
            m_bindSent = true;
            m_buffer.clear();
            m_socket.write("<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                           "<resource>"
                           + m_plan.resource.toUtf8() + "</resource></bind></iq>");
        } else if (const auto start = m_buffer.indexOf("<jid>"); start >= 0) {
            const auto end = m_buffer.indexOf("</jid>", start);
            // The closing tag has not arrived yet; the buffer is kept for the next read.
            if (end < 0) {
                break;
            }
            // 5 is the length of "<jid>". For "<jid>a@b/r</jid>" start is 0 and end is 10, so five
            // bytes from position 5 are taken: "a@b/r".
            m_jid = QString::fromUtf8(m_buffer.mid(start + 5, end - start - 5));
            m_buffer.clear();
            m_socket.write("<presence/>");
            // The JID and the stage are set before finished() is emitted, so that its slots can
            // use jid() and send stanzas at once.
            m_stage = Ready;
            reach(true);
        } else if (m_bindSent
                   && (m_buffer.contains("type='error'") || m_buffer.contains("type=\"error\""))) {
            // Refused (too many sessions, say): the connection stays, authenticated.
            reach(false);
        }
        break;
    case Ready:
    case Failed:
        break;
    }
}

} // namespace KorviTest
