// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class KorviClient;
class KorviRemoteMethodPrivate;
class KorviRpcErrorIq;
class KorviRpcResponseIq;

// The outcome of a remote method call (KorviRpcManager::callRemoteMethod()). A call that did not
// return a value is always `failed`, and `failure` says why.
struct KORVICORE_EXPORT KorviRemoteCallResult
{
    enum Failure {
        NoFailure,
        // The entity answered with a stanza error: errorType and errorText.
        StanzaError,
        // The method answered with an XML-RPC fault: faultCode and faultString.
        Fault,
        // No answer within 30 seconds.
        Timeout,
        // The call could not be sent, or the stream or the client ended before the answer.
        NoAnswer,
        // The answer held values that could not be read.
        InvalidResponse,
    };

    bool failed = false;
    // The KorviStanza::Error::Type of a stanza error.
    int errorType = 0;
    // What went wrong, for people: the stanza error's text (its condition when it has none), the
    // fault string, or a description of the other failures.
    QString errorText;
    // The first value of the response; empty when it had none.
    QVariant value;
    Failure failure = NoFailure;
    int faultCode = 0;
    QString faultString;
};

// One remote method call over Jabber-RPC, waited for synchronously: call() sends it and runs a
// nested event loop (without user input) until the answer arrives or 30 seconds pass. Meanwhile
// the client goes on reading its stream, and the application's other slots run.
class KORVICORE_EXPORT KorviRemoteMethod : public QObject
{
    Q_OBJECT

public:
    // The call of `method` ("Interface.method") with `args` to `jid`, from the client's configured
    // JID; it gets its id now.
    KorviRemoteMethod(const QString &jid, const QString &method, const QList<QVariant> &args,
                      KorviClient *client);
    ~KorviRemoteMethod() override;

    // Sends the call as a tracked IQ request and waits for its outcome; call it once.
    KorviRemoteCallResult call();

Q_SIGNALS:
    // The call has its outcome.
    void callDone();

public Q_SLOTS:
    // Take an answer when it answers this call: its id is the call's, and it comes from the
    // address the call went to (or from nobody, that is the own server). Others are ignored.
    void gotError(const KorviRpcErrorIq &iq);
    void gotResult(const KorviRpcResponseIq &iq);

private:
    friend class KorviRemoteMethodPrivate;
    friend class KorviRpcManager;
    std::unique_ptr<KorviRemoteMethodPrivate> d;
};
