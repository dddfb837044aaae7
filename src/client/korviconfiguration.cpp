// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviconfiguration.h"

#include "korvicredentials_p.h"
#include "korviutils.h"
#include "korvistreammanagement_p.h"
#include "korvixmppsocket_p.h"

#include <QLocale>
#include <QSharedData>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Holds the values behind KorviConfiguration, with their defaults as member initialisers, in one
// reference-counted block. Copying a configuration only shares this block. The const getters read
// it in place, while each setter goes through the non-const pointer, which first makes a private
// copy if another configuration still shares the block. The credentials sit behind a shared
// pointer of their own, reached through the two credentialData() overloads. Most values are stored
// as given; the acknowledgement window and delay are clamped when set, whereas the port and the
// locale are interpreted only when read.
class KorviConfigurationPrivate : public QSharedData
{
public:
    QString host;
    // Keeps the number as an int exactly as it was set, even out of range; port16() does the range
    // check and the narrowing.
    int port = 5222;
    QString user;
    QString domain;
    QString resource = u"Korvi"_s;
    QString resourcePrefix;
    KorviCredentials credentials;
    bool autoAcceptSubscriptions = false;
    int keepAliveInterval = 60;
    int keepAliveTimeout = 20;
    // This default and the next one come from the acknowledgement manager's constants, so a change
    // there takes effect here without a second edit.
    int streamManagementRequestWindow = Korvi::Private::StreamAckManager::DefaultRequestWindow;
    std::chrono::milliseconds streamManagementRequestDelay =
        Korvi::Private::StreamAckManager::DefaultRequestDelay;
    std::chrono::milliseconds iqRequestTimeout {60'000};
    std::chrono::milliseconds connectionTimeout {60'000};
    qint64 maximumElementSize = Korvi::Private::XmppSocket::DefaultMaximumElementSize;
    bool autoReconnectionEnabled = true;
    bool useSasl2Authentication = true;
    bool useFastTokenAuthentication = true;
    bool useSASLAuthentication = true;
    bool useNonSASLAuthentication = true;
    bool ignoreSslErrors = false;
    // TLS is mandatory unless the application chooses otherwise: falling back to plain text
    // whenever the offer is missing would let anyone who strips it read the login.
    KorviConfiguration::StreamSecurityMode streamSecurityMode
        = KorviConfiguration::StartTlsRequired;
    KorviConfiguration::NonSASLAuthMechanism nonSASLAuthMechanism
        = KorviConfiguration::PasswordDigest;
    QString saslAuthMechanism;
    // PLAIN sends the password itself instead of a proof of knowing it, so an application has to
    // take it off this list before it can be used.
    QList<QString> disabledSaslMechanisms = {u"PLAIN"_s};
    std::optional<KorviSasl2UserAgent> sasl2UserAgent;
    // While this is empty, locale() works out a language on each call; setting an empty string
    // returns to that behaviour.
    QString locale;
    QNetworkProxy networkProxy;
    QList<QSslCertificate> caCertificates;
};

// The block is allocated at once and no operation here leaves the pointer null, which is why the
// methods use it without a check.
KorviConfiguration::KorviConfiguration()
    : d(new KorviConfigurationPrivate)
{ }

// These are defaulted here and not in the header because the shared pointer needs the complete
// private class to copy or delete it. Declaring them also suppresses the implicit move operations:
// std::move() on a configuration makes a sharing copy, and the source stays usable.
KorviConfiguration::KorviConfiguration(const KorviConfiguration &) = default;
KorviConfiguration::~KorviConfiguration() = default;
KorviConfiguration &KorviConfiguration::operator=(const KorviConfiguration &) = default;

QString KorviConfiguration::host() const
{
    return d->host;
}

void KorviConfiguration::setHost(const QString &host)
{
    d->host = host;
}

int KorviConfiguration::port() const
{
    return d->port;
}

void KorviConfiguration::setPort(int port)
{
    d->port = port;
}

quint16 KorviConfiguration::port16() const
{
    // The check must come before the cast, which would wrap silently: 70000 would turn into port
    // 4464 (70000 - 65536), a valid but wrong port. Here 70000 and -1 both give 0.
    if (d->port < 0 || d->port > 65535) {
        return 0;
    }
    return quint16(d->port);
}

QString KorviConfiguration::user() const
{
    return d->user;
}

void KorviConfiguration::setUser(const QString &user)
{
    d->user = user;
}

QString KorviConfiguration::domain() const
{
    return d->domain;
}

void KorviConfiguration::setDomain(const QString &domain)
{
    d->domain = domain;
}

QString KorviConfiguration::resource() const
{
    return d->resource;
}

void KorviConfiguration::setResource(const QString &resource)
{
    d->resource = resource;
}

QString KorviConfiguration::resourcePrefix() const
{
    return d->resourcePrefix;
}

void KorviConfiguration::setResourcePrefix(const QString &resourcePrefix)
{
    d->resourcePrefix = resourcePrefix;
}

void KorviConfiguration::setJid(const QString &jid)
{
    d->user = KorviUtils::jidToUser(jid);
    d->domain = KorviUtils::jidToDomain(jid);
    const auto resource = KorviUtils::jidToResource(jid);
    if (!resource.isEmpty()) {
        d->resource = resource;
    }
}

QString KorviConfiguration::jid() const
{
    // Without a user the resource is left out as well: domain "example.org" with resource "Korvi"
    // gives just "example.org".
    if (d->user.isEmpty()) {
        return d->domain;
    }
    return d->user + u'@' + d->domain + u'/' + d->resource;
}

QString KorviConfiguration::jidBare() const
{
    if (d->user.isEmpty()) {
        return d->domain;
    }
    return d->user + u'@' + d->domain;
}

KorviCredentials KorviConfiguration::credentials() const
{
    return d->credentials;
}

void KorviConfiguration::setCredentials(const KorviCredentials &credentials)
{
    d->credentials = credentials;
}

QString KorviConfiguration::password() const
{
    // Inside a const method this selects the const overload, so reading a password copies no
    // shared data. The setters are non-const and so get the detaching overload.
    return credentialData().password;
}

void KorviConfiguration::setPassword(const QString &password)
{
    credentialData().password = password;
}

QString KorviConfiguration::facebookAccessToken() const
{
    return credentialData().facebookAccessToken;
}

void KorviConfiguration::setFacebookAccessToken(const QString &accessToken)
{
    credentialData().facebookAccessToken = accessToken;
}

QString KorviConfiguration::facebookAppId() const
{
    return credentialData().facebookAppId;
}

void KorviConfiguration::setFacebookAppId(const QString &appId)
{
    credentialData().facebookAppId = appId;
}

QString KorviConfiguration::googleAccessToken() const
{
    return credentialData().googleAccessToken;
}

void KorviConfiguration::setGoogleAccessToken(const QString &accessToken)
{
    credentialData().googleAccessToken = accessToken;
}

QString KorviConfiguration::windowsLiveAccessToken() const
{
    return credentialData().windowsLiveAccessToken;
}

void KorviConfiguration::setWindowsLiveAccessToken(const QString &accessToken)
{
    credentialData().windowsLiveAccessToken = accessToken;
}

// The reference points into data that may be shared, so use it at once: a later setter can move
// this configuration to a new block, leaving the reference on old values or on freed memory. On a
// non-const configuration a plain call selects the other overload, even if the caller only reads.
const Korvi::Private::CredentialData &KorviConfiguration::credentialData() const
{
    return d->credentials.d->data;
}

// Detaching happens during this call, not when the reference is written to. Fetch the reference
// anew for each change: if the configuration is copied in between, a write through the earlier
// reference shows up in both copies.
Korvi::Private::CredentialData &KorviConfiguration::credentialData()
{
    // Both non-const accesses detach when the data is shared.
    return d->credentials.d->data;
}

bool KorviConfiguration::autoAcceptSubscriptions() const
{
    return d->autoAcceptSubscriptions;
}

void KorviConfiguration::setAutoAcceptSubscriptions(bool accept)
{
    d->autoAcceptSubscriptions = accept;
}

int KorviConfiguration::keepAliveInterval() const
{
    return d->keepAliveInterval;
}

void KorviConfiguration::setKeepAliveInterval(int secs)
{
    d->keepAliveInterval = secs;
}

int KorviConfiguration::keepAliveTimeout() const
{
    return d->keepAliveTimeout;
}

void KorviConfiguration::setKeepAliveTimeout(int secs)
{
    d->keepAliveTimeout = secs;
}

int KorviConfiguration::streamManagementRequestWindow() const
{
    return d->streamManagementRequestWindow;
}

void KorviConfiguration::setStreamManagementRequestWindow(int window)
{
    // At least one stanza has to be counted before a request is due, so 0 and negative windows are
    // stored as 1.
    d->streamManagementRequestWindow = std::max(window, 1);
}

std::chrono::milliseconds KorviConfiguration::streamManagementRequestDelay() const
{
    return d->streamManagementRequestDelay;
}

void KorviConfiguration::setStreamManagementRequestDelay(std::chrono::milliseconds delay)
{
    // A negative delay becomes zero; zero itself is kept.
    d->streamManagementRequestDelay = std::max(delay, std::chrono::milliseconds::zero());
}

std::chrono::milliseconds KorviConfiguration::iqRequestTimeout() const
{
    return d->iqRequestTimeout;
}

void KorviConfiguration::setIqRequestTimeout(std::chrono::milliseconds timeout)
{
    // Stored without clamping, unlike the acknowledgement delay, because zero and negative values
    // have a meaning of their own: no limit.
    d->iqRequestTimeout = timeout;
}

std::chrono::milliseconds KorviConfiguration::connectionTimeout() const
{
    return d->connectionTimeout;
}

void KorviConfiguration::setConnectionTimeout(std::chrono::milliseconds timeout)
{
    d->connectionTimeout = timeout;
}

qint64 KorviConfiguration::maximumElementSize() const
{
    return d->maximumElementSize;
}

void KorviConfiguration::setMaximumElementSize(qint64 size)
{
    d->maximumElementSize = size;
}

bool KorviConfiguration::autoReconnectionEnabled() const
{
    return d->autoReconnectionEnabled;
}

void KorviConfiguration::setAutoReconnectionEnabled(bool enabled)
{
    d->autoReconnectionEnabled = enabled;
}

bool KorviConfiguration::useSasl2Authentication() const
{
    return d->useSasl2Authentication;
}

void KorviConfiguration::setUseSasl2Authentication(bool enabled)
{
    d->useSasl2Authentication = enabled;
}

bool KorviConfiguration::useFastTokenAuthentication() const
{
    return d->useFastTokenAuthentication;
}

void KorviConfiguration::setUseFastTokenAuthentication(bool enabled)
{
    d->useFastTokenAuthentication = enabled;
}

bool KorviConfiguration::useSASLAuthentication() const
{
    return d->useSASLAuthentication;
}

void KorviConfiguration::setUseSASLAuthentication(bool enabled)
{
    d->useSASLAuthentication = enabled;
}

bool KorviConfiguration::useNonSASLAuthentication() const
{
    return d->useNonSASLAuthentication;
}

void KorviConfiguration::setUseNonSASLAuthentication(bool enabled)
{
    d->useNonSASLAuthentication = enabled;
}

bool KorviConfiguration::ignoreSslErrors() const
{
    return d->ignoreSslErrors;
}

void KorviConfiguration::setIgnoreSslErrors(bool ignore)
{
    d->ignoreSslErrors = ignore;
}

KorviConfiguration::StreamSecurityMode KorviConfiguration::streamSecurityMode() const
{
    return d->streamSecurityMode;
}

void KorviConfiguration::setStreamSecurityMode(StreamSecurityMode mode)
{
    d->streamSecurityMode = mode;
}

KorviConfiguration::NonSASLAuthMechanism KorviConfiguration::nonSASLAuthMechanism() const
{
    return d->nonSASLAuthMechanism;
}

void KorviConfiguration::setNonSASLAuthMechanism(NonSASLAuthMechanism mechanism)
{
    d->nonSASLAuthMechanism = mechanism;
}

QString KorviConfiguration::saslAuthMechanism() const
{
    return d->saslAuthMechanism;
}

void KorviConfiguration::setSaslAuthMechanism(const QString &mechanism)
{
    d->saslAuthMechanism = mechanism;
}

QList<QString> KorviConfiguration::disabledSaslMechanisms() const
{
    return d->disabledSaslMechanisms;
}

void KorviConfiguration::setDisabledSaslMechanisms(const QList<QString> &mechanisms)
{
    // Replaces the whole list, the default "PLAIN" entry included; a caller that wants to keep
    // that entry must pass it again or use addDisabledSaslMechanism().
    d->disabledSaslMechanisms = mechanisms;
}

void KorviConfiguration::addDisabledSaslMechanism(const QString &mechanism)
{
    // Adding "PLAIN" to the default list changes nothing, but "plain" would become a second entry.
    // Even the lookup goes through the non-const pointer, so a shared block is detached although
    // nothing is appended.
    if (!d->disabledSaslMechanisms.contains(mechanism)) {
        d->disabledSaslMechanisms.append(mechanism);
    }
}

std::optional<KorviSasl2UserAgent> KorviConfiguration::sasl2UserAgent() const
{
    return d->sasl2UserAgent;
}

void KorviConfiguration::setSasl2UserAgent(const std::optional<KorviSasl2UserAgent> &userAgent)
{
    d->sasl2UserAgent = userAgent;
}

QString KorviConfiguration::locale() const
{
    // A configured locale is returned as it was set, without conversion to a BCP 47 name.
    if (!d->locale.isEmpty()) {
        return d->locale;
    }
    // The order is the precedence: the first variable with a usable value decides. The environment
    // is read on each call, so the result can change while the locale is unset.
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = qEnvironmentVariable(variable);
        // "C" and "POSIX" name no language, so the search goes on past them: LC_ALL=C with
        // LANG=de_AT.UTF-8 gives "de-AT".
        if (!value.isEmpty() && value != u"C" && value != u"POSIX") {
            return QLocale(value).bcp47Name();
        }
    }
    return QLocale::system().bcp47Name();
}

void KorviConfiguration::setLocale(const QString &locale)
{
    d->locale = locale;
}

QNetworkProxy KorviConfiguration::networkProxy() const
{
    return d->networkProxy;
}

void KorviConfiguration::setNetworkProxy(const QNetworkProxy &proxy)
{
    d->networkProxy = proxy;
}

// The list is returned by value: appending a certificate to the result has no effect here until
// the list is passed back to setCaCertificates().
QList<QSslCertificate> KorviConfiguration::caCertificates() const
{
    return d->caCertificates;
}

void KorviConfiguration::setCaCertificates(const QList<QSslCertificate> &certificates)
{
    d->caCertificates = certificates;
}
