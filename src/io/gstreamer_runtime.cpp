#include "gstreamer_runtime.hpp"

#include <gst/pbutils/pbutils.h>

#include <mutex>

#include "phonalis/audio_reader.hpp"

namespace phonalis::detail {

void requireGStreamer() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error) == FALSE) {
            failure = std::string("GStreamer could not start: ") + (error != nullptr ? error->message : "unknown reason");
            g_clear_error(&error);
            return;
        }
        gst_pb_utils_init();
    });
    if (!failure.empty()) {
        throw AudioFileError(failure);
    }
}

GstElement* makeElement(const char* factory, const char* package) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        throw AudioFileError(std::string("GStreamer's ") + factory + " element is missing (" + package + ")");
    }
    return element;
}

std::string formatDescription(const GstCaps* caps) {
    if (caps == nullptr || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) {
        return "unknown";
    }
    gchar* text = gst_pb_utils_get_codec_description(caps);
    if (text == nullptr) {
        return mediaTypeOf(caps);
    }
    std::string description = text;
    g_free(text);
    // "E-AC-3 (ATSC A/52B)": the codec's name, not the document's.
    if (const std::size_t at = description.find(" (ATSC "); at != std::string::npos && description.back() == ')') {
        description.erase(at);
    }
    return description;
}

std::string streamIdOf(GstPad* pad) {
    gchar* id = gst_pad_get_stream_id(pad);
    if (id == nullptr && GST_IS_GHOST_PAD(pad)) {
        if (GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad))) {
            id = gst_pad_get_stream_id(target);
            gst_object_unref(target);
        }
    }
    if (id == nullptr) {
        return {};
    }
    std::string text = id;
    g_free(id);
    return text;
}

std::string mediaTypeOf(const GstCaps* caps) {
    if (caps == nullptr || gst_caps_get_size(caps) == 0) {
        return {};
    }
    return gst_structure_get_name(gst_caps_get_structure(caps, 0));
}

std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

}  // namespace phonalis::detail
