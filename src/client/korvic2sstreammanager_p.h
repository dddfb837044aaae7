// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Stream management (XEP-0198) as the client stream drives it: enabling on a new session,
// resuming the previous one, and what a later resumption needs.

#include "korvihandleelementresult_p.h"
#include "korvitask.h"

#include <QDomElement>
#include <QList>
#include <QString>

#include <vector>

#include <variant>

class KorviOutgoingClient;

namespace Korvi::Private {

struct Bind2Bound;
struct Bind2Request;
struct SmEnabled;
struct SmFailed;
struct SmResumed;
namespace Sasl2 {
struct Success;
}

class KORVICORE_EXPORT C2sStreamManager
{
public:
    explicit C2sStreamManager(KorviOutgoingClient *client);

    // Sends "resume" with the inbound count of the previous stream and the stored id.
    KorviTask<void> requestResume();
    // Sends "enable" asking for resumption, without a maximum time.
    KorviTask<void> requestEnable();
    // The answer to a pending request; Rejected when none is pending or it is something else.
    HandleElementResult handleElement(const QDomElement &element);
    bool isWaiting() const { return !std::holds_alternative<std::monostate>(m_state); }
    // Clears the per-stream flags and drops a pending request (every new stream).
    void resetForNewStream();

    void onResumed(const SmResumed &resumed);
    void onEnabled(const SmEnabled &enabled);
    // A refused resumption: what the server says it handled of the old session is acknowledged.
    void onResumeFailed(const SmFailed &failed);
    void onSasl2Success(const Sasl2::Success &success);
    void onBind2Bound(const Bind2Bound &bound);
    void addBind2Request(Bind2Request &request, const std::vector<QString> &inlineFeatures);
    // Stores "host[:port]" (IPv6 literals in brackets) as the resumption address; a location
    // without a host clears it and gives false.
    bool setResumeAddress(const QString &location);

    bool smAvailable = false;
    QString smId;
    bool canResume = false;
    QString resumeHost;
    quint16 resumePort = 0;
    bool enabled = false;
    bool resumed = false;
    // Whether the resumption address must be reached with direct TLS (the previous stream was).
    bool resumeWithDirectTls = false;

private:
    struct ResumePending
    {
        KorviPromise<void> promise;
    };
    struct EnablePending
    {
        KorviPromise<void> promise;
    };

    void log(bool warning, const QString &text);

    KorviOutgoingClient *m_client;
    std::variant<std::monostate, ResumePending, EnablePending> m_state;
};

} // namespace Korvi::Private
