// SPDX-License-Identifier: LGPL-2.1-or-later
// GStreamer pieces of the call benchmarks: fake sinks that count what they are handed, the tone
// and the counter an application puts behind a call stream's pads, and the bare pipelines the
// calls are compared with.
#pragma once

#include "korvicallstream.h"

#include <QString>

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <initializer_list>

namespace KorviBench {

// Makes a fake sink count the buffers it is handed (on its streaming thread).
inline void countBuffers(GstElement *sink, std::atomic_int *counter)
{
    g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer data) {
                         ++*static_cast<std::atomic_int *>(data);
                     }),
                     counter);
}

// The same for the fake sink of that name in a bin.
inline void countBuffersOf(GstElement *bin, const char *name, std::atomic_int *counter)
{
    GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), name);
    countBuffers(sink, counter);
    gst_object_unref(sink);
}

// A live tone into the stream's send pad, in the stream's pipeline.
inline void sendTone(KorviCallStream *stream, GstElement *pipeline)
{
    stream->setSendPadCallback([pipeline](GstPad *pad) {
        GstElement *source = gst_parse_bin_from_description(
            "audiotestsrc is-live=true ! audioconvert ! audioresample", TRUE, nullptr);
        gst_bin_add(GST_BIN(pipeline), source);
        GstPad *sourcePad = gst_element_get_static_pad(source, "src");
        gst_pad_link(sourcePad, pad);
        gst_object_unref(sourcePad);
        gst_element_sync_state_with_parent(source);
    });
}

// A counting fake sink behind the stream's receive pad, in the stream's pipeline.
inline void countReceived(KorviCallStream *stream, GstElement *pipeline, std::atomic_int *decoded)
{
    stream->setReceivePadCallback([pipeline, decoded](GstPad *pad) {
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        countBuffers(sink, decoded);
        gst_bin_add(GST_BIN(pipeline), sink);
        GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_element_sync_state_with_parent(sink);
    });
}

// The two pipelines of a bare call from their launch descriptions, parsed in this order; false,
// with the error printed, when one does not parse.
inline bool launchBarePipelines(const QString &firstDescription, const QString &secondDescription,
                                GstElement **first, GstElement **second)
{
    GError *error = nullptr;
    *first = gst_parse_launch(firstDescription.toUtf8().constData(), &error);
    *second = gst_parse_launch(secondDescription.toUtf8().constData(), &error);
    if (!*first || !*second) {
        std::printf("bare pipelines: %s\n", error ? error->message : "?");
        return false;
    }
    return true;
}

// Sets the pipelines playing, in this order.
inline void playPipelines(std::initializer_list<GstElement *> pipelines)
{
    for (auto *pipeline : pipelines) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
}

// Stops the pipelines, in this order, and then releases them.
inline void stopPipelines(std::initializer_list<GstElement *> pipelines)
{
    for (auto *pipeline : pipelines) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    for (auto *pipeline : pipelines) {
        gst_object_unref(pipeline);
    }
}

} // namespace KorviBench
