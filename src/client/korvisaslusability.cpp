// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvisaslusability_p.h"

#include "korviconfiguration.h"
#include "korvicredentialdata_p.h"

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Decides whether the configured account holds what a SASL mechanism needs.
// isSaslMechanismUsable() unwraps the mechanism's variant and a visitor tests the credential
// belonging to that alternative; nothing is stored or sent. This helper serves only the ANONYMOUS
// case, where one credential of any kind is enough to rule out an anonymous login.
bool hasAnyCredential(const CredentialData &data)
{
    return !data.password.isEmpty() || data.htToken || !data.facebookAccessToken.isEmpty()
        || !data.facebookAppId.isEmpty() || !data.googleAccessToken.isEmpty()
        || !data.windowsLiveAccessToken.isEmpty();
}

} // namespace

bool isSaslMechanismUsable(const SaslMechanism &mechanism, const KorviConfiguration &config)
{
    const auto &data = config.credentialData();

    // One overload per mechanism type and no catch-all: std::visit needs a match for each
    // alternative of the variant. The members are references, valid as the visitor lives no longer
    // than the visit.
    struct Check
    {
        const KorviConfiguration &config;
        const CredentialData &data;

        bool operator()(SaslAnonymousMechanism) const
        {
            // An explicit request wins even when a user or a password is set.
            if (config.saslAuthMechanism() == u"ANONYMOUS") {
                return true;
            }
            return config.user().isEmpty() && !hasAnyCredential(data);
        }
        bool operator()(SaslXOAuth2Mechanism) const { return !data.googleAccessToken.isEmpty(); }
        bool operator()(SaslXMessengerOAuth2Mechanism) const
        {
            return !data.windowsLiveAccessToken.isEmpty();
        }
        // Needs both values, while hasAnyCredential() counts either: with only an app ID set,
        // neither this mechanism nor an unrequested ANONYMOUS is usable.
        bool operator()(SaslXFacebookPlatformMechanism) const
        {
            return !data.facebookAccessToken.isEmpty() && !data.facebookAppId.isEmpty();
        }
        bool operator()(SaslPlainMechanism) const { return !data.password.isEmpty(); }
        bool operator()(SaslDigestMd5Mechanism) const { return !data.password.isEmpty(); }
        bool operator()(SaslScramMechanism) const { return !data.password.isEmpty(); }
        bool operator()(SaslHtMechanism ht) const
        {
            // The library offers no channel binding, so only tokens without it can be proven.
            return data.htToken && data.htToken->mechanism == ht
                && ht.channelBinding == SaslHtMechanism::ChannelBinding::None;
        }
    };
    return std::visit(Check {config, data}, mechanism.variant());
}

} // namespace Korvi::Private
