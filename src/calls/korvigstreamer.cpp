// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvigstreamer_p.h"

#include "korviloggable.h"

#include <QThread>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

// Helpers that the call code uses on top of GStreamer and GObject: registry lookups, pad linking
// with a readable error, property access by name, and delivery of log messages on the receiving
// object's thread. They keep no state between calls and report failure through their return
// values. Integer properties are read and written through a GValue of the type that the object's
// own GParamSpec declares, so callers need not know the exact type. References and strings
// obtained on the way are released before returning, except the string that getStringProperty()
// hands to its caller.
bool hasGstFeature(const char *name)
{
    GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (!feature) {
        return false;
    }
    // The lookup returned a reference of its own; only the existence matters here, so it is
    // dropped at once.
    gst_object_unref(feature);
    return true;
}

bool hasGstElement(const QString &name)
{
    // The temporary Latin-1 copy lives until the end of this full expression, which is long enough
    // for the lookup.
    GstElementFactory *factory = gst_element_factory_find(name.toLatin1().constData());
    if (!factory) {
        return false;
    }
    gst_object_unref(factory);
    return true;
}

bool linkPads(GstPad *source, GstPad *sink, QString *error)
{
    const GstPadLinkReturn result = gst_pad_link(source, sink);
    if (result == GST_PAD_LINK_OK) {
        return true;
    }
    // Only a caps mismatch is explained by printing caps; other results, such as a pad that is
    // already linked, are described by the result name in the error text alone.
    if (result == GST_PAD_LINK_NOFORMAT) {
        for (auto [pad, label] : {std::pair {source, " src pad caps: %s\n"},
                                  std::pair {sink, " sink pad caps: %s\n"}}) {
            GstCaps *caps = gst_pad_query_caps(pad, nullptr);
            gchar *text = caps ? gst_caps_to_string(caps) : nullptr;
            g_print(label, text ? text : "(none)");
            g_free(text);
            if (caps) {
                gst_caps_unref(caps);
            }
        }
    }
    // Both pad names are newly allocated copies and must be freed after the text is built, while
    // the result name is a static string and must not be.
    if (error) {
        gchar *sourceName = gst_pad_get_name(source);
        gchar *sinkName = gst_pad_get_name(sink);
        *error = u"gst pad link error (%1 -> %2): %3"_s.arg(QString::fromUtf8(sourceName),
                                                           QString::fromUtf8(sinkName),
                                                           QString::fromUtf8(
                                                               gst_pad_link_get_name(result)));
        g_free(sourceName);
        g_free(sinkName);
    }
    return false;
}

gchar *getStringProperty(gpointer object, const char *property)
{
    gchar *value = nullptr;
    // For a string property this yields a newly allocated copy, which is why the caller has to
    // free it.
    g_object_get(object, property, &value, nullptr);
    return value;
}

quint32 getUIntProperty(gpointer object, const char *property)
{
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
    if (!spec) {
        // A missing property reads as 0, as does one whose type is neither enum, uint nor int, so
        // callers cannot tell these cases from a real 0.
        return 0;
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(object), property, &value);
    quint32 result = 0;
    if (G_VALUE_HOLDS_ENUM(&value)) {
        result = quint32(g_value_get_enum(&value));
    } else if (G_VALUE_HOLDS_UINT(&value)) {
        result = g_value_get_uint(&value);
    } else if (G_VALUE_HOLDS_INT(&value)) {
        result = quint32(g_value_get_int(&value));
    }
    g_value_unset(&value);
    return result;
}

bool setIntegerProperty(gpointer object, const char *property, qint64 number)
{
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
    if (!spec) {
        return false;
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    // Concrete enum and flags types are registered as subtypes, so the switch has to compare the
    // fundamental type; the GValue itself keeps the property's exact type.
    const GType type = G_TYPE_FUNDAMENTAL(spec->value_type);
    switch (type) {
    case G_TYPE_BOOLEAN:
        g_value_set_boolean(&value, number != 0);
        break;
    case G_TYPE_INT:
        g_value_set_int(&value, gint(number));
        break;
    case G_TYPE_UINT:
        g_value_set_uint(&value, guint(number));
        break;
    case G_TYPE_LONG:
        g_value_set_long(&value, glong(number));
        break;
    case G_TYPE_ULONG:
        g_value_set_ulong(&value, gulong(number));
        break;
    case G_TYPE_INT64:
        g_value_set_int64(&value, gint64(number));
        break;
    case G_TYPE_UINT64:
        g_value_set_uint64(&value, guint64(number));
        break;
    case G_TYPE_FLOAT:
        g_value_set_float(&value, gfloat(number));
        break;
    case G_TYPE_DOUBLE:
        g_value_set_double(&value, gdouble(number));
        break;
    case G_TYPE_ENUM:
        g_value_set_enum(&value, gint(number));
        break;
    case G_TYPE_FLAGS:
        g_value_set_flags(&value, guint(number));
        break;
    default:
        g_value_unset(&value);
        return false;
    }
    // Out-of-range values are refused rather than wrapped.
    const bool valid = !g_param_value_validate(spec, &value);
    // g_param_value_validate() returns true when it had to change the value, hence the negation
    // above. With a property range of 0 to 100, a number of 150 would be clamped to 100, so it
    // counts as invalid and the property stays untouched.
    if (valid) {
        g_object_set_property(G_OBJECT(object), property, &value);
    }
    g_value_unset(&value);
    return valid;
}

void logOnOwnThread(KorviLoggable *object, KorviLogger::MessageType type, const QString &text)
{
    if (object->thread() == QThread::currentThread()) {
        Q_EMIT object->logMessage(type, text);
        return;
    }
    // The type and text are captured by value because the posted call runs after this function has
    // returned.
    QMetaObject::invokeMethod(
        object, [object, type, text] { Q_EMIT object->logMessage(type, text); },
        Qt::QueuedConnection);
}

} // namespace Korvi::Private
