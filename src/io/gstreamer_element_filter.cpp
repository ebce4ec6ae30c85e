/*
 * Decides whether an element belongs to a refused plugin, from plain strings in refusedElement and
 * from a live factory in refusedFactory, which gathers those strings and calls the first. Any one
 * match is enough to refuse.
 */
#include "gstreamer_element_filter.hpp"

#include <array>
#include <string>

namespace phonalis::detail {

namespace {

// The element names of the libav plugin, and of its predecessor (gst-ffmpeg).
constexpr std::array<std::string_view, 8> refusedPrefixes{"avdec_", "avenc_", "avdemux_", "avmux_",
                                                          "ffdec_", "ffenc_", "ffdemux_", "ffmux_"};

}  // namespace

bool refusedElement(std::string_view factoryName, std::string_view pluginName, std::string_view pluginSource) {
    if (pluginName == "libav" || pluginName == "ffmpeg" || pluginSource == "gst-libav" ||
        pluginSource == "gst-ffmpeg") {
        return true;
    }
    // The prefixes still decide when the plugin is unknown: avdec_aac with an empty plugin name
    // and source is refused here.
    for (const std::string_view prefix : refusedPrefixes) {
        if (factoryName.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool refusedFactory(GstElementFactory* factory) {
    GstPluginFeature* feature = GST_PLUGIN_FEATURE(factory);
    const gchar* name = gst_plugin_feature_get_name(feature);
    std::string pluginName;
    std::string pluginSource;
    // The lookup returns a new reference. Both strings are copied before it is dropped, because
    // they belong to the plugin.
    if (GstPlugin* plugin = gst_plugin_feature_get_plugin(feature)) {
        pluginName = gst_plugin_get_name(plugin);
        if (const gchar* source = gst_plugin_get_source(plugin)) {
            pluginSource = source;
        }
        gst_object_unref(plugin);
    }
    return refusedElement(name != nullptr ? name : "", pluginName, pluginSource);
}

}  // namespace phonalis::detail
