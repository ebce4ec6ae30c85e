/*
 * Builds a filesrc and decodebin pipeline and steers decodebin through its signals. Each signal
 * lands in a small static callback whose data pointer is the caller's DecodebinHooks. The autoplug
 * callback decides per element factory whether to try it, skip it or let the stream out undecoded;
 * the others pass pads and caps on to the hooks. The pipeline is returned unstarted, so the caller
 * can finish its own setup before any hook runs.
 */
#include "gstreamer_decodebin.hpp"

#include <cstring>

#include "gstreamer_element_filter.hpp"

namespace phonalis::detail {

namespace {

// decodebin's GstAutoplugSelectResult (its header is not installed).
constexpr gint autoplugTry = 0;
constexpr gint autoplugExpose = 1;
constexpr gint autoplugSkip = 2;

bool klassHas(GstElementFactory* factory, const char* word) {
    const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    return klass != nullptr && std::strstr(klass, word) != nullptr;
}

// The order of the tests matters. Refusal comes first so that it also covers demuxers, and
// demuxers come before the media type test because container caps such as video/quicktime would
// otherwise be exposed unopened.
gint onAutoplugSelect(GstElement*, GstPad* pad, GstCaps* caps, GstElementFactory* factory, gpointer data) {
    auto& hooks = *static_cast<DecodebinHooks*>(data);
    if (refusedFactory(factory)) {
        return autoplugSkip;
    }
    if (klassHas(factory, "Demux")) {
        return autoplugTry;
    }
    if (!mediaTypeOf(caps).starts_with("audio/")) {
        return autoplugExpose;
    }
    const std::string id = streamIdOf(pad);
    if (!hooks.decode(id)) {
        return autoplugExpose;
    }
    // Parsers are tried without a report. The hook can run more than once for a stream, as each
    // decoder factory offered for it comes through here.
    if (klassHas(factory, "Decoder")) {
        hooks.decoderInput(id, caps);
    }
    return autoplugTry;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) { static_cast<DecodebinHooks*>(data)->padAdded(pad); }

void onUnknownType(GstElement*, GstPad* pad, GstCaps* caps, gpointer data) {
    static_cast<DecodebinHooks*>(data)->unknownType(pad, caps);
}

void onDemuxerPad(GstElement*, GstPad* pad, gpointer data) { static_cast<DecodebinHooks*>(data)->demuxerPad(pad); }

// decodebin creates its demuxers inside itself, so they are caught by deep-element-added, which
// also reports elements of nested bins.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    if (isDemuxer(element)) {
        g_signal_connect(element, "pad-added", G_CALLBACK(onDemuxerPad), data);
    }
}

}  // namespace

bool isDemuxer(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr && klassHas(factory, "Demux");
}

ElementPtr makeDecodePipeline(const std::string& path, DecodebinHooks& hooks, GstElement** decodebin) {
    ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* source = makeElement("filesrc", "gstreamer1.0 core");
    gst_bin_add(GST_BIN(pipeline.get()), source);
    g_object_set(source, "location", path.c_str(), nullptr);
    GstElement* bin = makeElement("decodebin", "gstreamer1.0-plugins-base");
    gst_bin_add(GST_BIN(pipeline.get()), bin);
    gst_element_link(source, bin);
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(onElementAdded), &hooks);
    g_signal_connect(bin, "autoplug-select", G_CALLBACK(onAutoplugSelect), &hooks);
    g_signal_connect(bin, "pad-added", G_CALLBACK(onPadAdded), &hooks);
    g_signal_connect(bin, "unknown-type", G_CALLBACK(onUnknownType), &hooks);
    *decodebin = bin;
    return pipeline;
}

}  // namespace phonalis::detail
