// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviloggable.h"

#include <QString>

#include <functional>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
class KorviCallStreamPrivate;

// One media stream of a call (one Jingle content, "audio" or "video"): it joins the call's
// GStreamer pipeline to an ICE connection with components 1 (RTP) and 2 (RTCP), optionally
// protected by DTLS-SRTP. The call makes its streams; the application links its media to the two
// pads handed to the callbacks. A stream the application deletes (from the call's signals) leaves
// its call first. Its log messages come on the client's thread, also what streaming threads
// report; like every loggable, it is not deleted from its log signals.
class KORVICORE_EXPORT KorviCallStream : public KorviLoggable
{
    Q_OBJECT

public:
    // Builds the whole stream into the pipeline beside `rtpbin`; `id` numbers its elements and is
    // its rtpbin session. A part that cannot be built is reported to the call, which then ends.
    KorviCallStream(GstElement *pipeline, GstElement *rtpbin, const QString &media,
                    const QString &creator, const QString &name, int id, bool useDtls,
                    QObject *parent = nullptr);
    ~KorviCallStream() override;

    QString creator() const;
    QString media() const;
    QString name() const;
    int id() const;
    // Outgoing packets dropped because sending fell behind the media: the oldest media packets
    // go first, DTLS records never.
    quint64 droppedPackets() const;

    // The pad decoded media leaves through, handed over once it exists and (with DTLS) the peer
    // proved its certificate on both components. The callback may run on any thread, and again
    // with a new pad when the decoder is replaced. An empty function clears it.
    void setReceivePadCallback(std::function<void(GstPad *)> callback);
    // The pad raw media to be sent enters through, under the same rule.
    void setSendPadCallback(std::function<void(GstPad *)> callback);

private:
    friend class KorviCallStreamPrivate;
    KorviCallStreamPrivate *d;
};
