// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvilogger.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <gst/gst.h>

class KorviLoggable;

namespace Korvi::Private {

// A property set on an element when it is made; the integer is converted to the property's own
// type (a 64-bit deadline, a boolean, an enumeration).
struct ElementProperty
{
    QLatin1StringView name;
    int value;
};

// A codec this side can send and receive, with the GStreamer elements that handle it.
struct CodecDescription
{
    int payloadType;
    QString name;
    int channels;
    quint32 clockRate;
    QLatin1StringView payloader;
    QLatin1StringView depayloader;
    QLatin1StringView encoder;
    QLatin1StringView decoder;
    QList<ElementProperty> encoderProperties;
};

// Whether the default registry holds a plug-in feature of this name.
KORVICORE_EXPORT bool hasGstFeature(const char *name);
// Whether an element factory of exactly this name exists.
KORVICORE_EXPORT bool hasGstElement(const QString &name);
// Links two pads. On failure returns false with "gst pad link error (SRC -> SINK): RESULT" in
// `error`, and for incompatible caps prints both pads' caps first. Never throws: it is called
// from GStreamer's streaming threads.
KORVICORE_EXPORT bool linkPads(GstPad *source, GstPad *sink, QString *error = nullptr);
// The value of a string property, owned by the caller (g_free); may be null.
KORVICORE_EXPORT gchar *getStringProperty(gpointer object, const char *property);
// The value of an unsigned integer or enumeration property.
KORVICORE_EXPORT quint32 getUIntProperty(gpointer object, const char *property);
// Sets a property from an integer through a value of the property's own type; false when the
// object has no such property or the value does not fit its type.
KORVICORE_EXPORT bool setIntegerProperty(gpointer object, const char *property, qint64 value);

// Emits the object's logMessage() on the object's own thread: at once there, else posted to it
// from a streaming thread (and dropped when the object is gone by then). The caller keeps the
// object alive until the post is made.
KORVICORE_EXPORT void logOnOwnThread(KorviLoggable *object, KorviLogger::MessageType type,
                                     const QString &text);

} // namespace Korvi::Private
