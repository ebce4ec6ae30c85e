/*
 * Starts GStreamer once per process and turns its C results (caps, pads, error messages) into C++
 * strings, freeing what GStreamer allocates on the way. The naming functions fall back on one
 * another: containerName tries the caps' fields and a fixed table, then formatDescription, which
 * in turn falls back to mediaTypeOf. Only requireGStreamer keeps state, and it has to succeed
 * before elements are made.
 */
#include "gstreamer_runtime.hpp"

#include <gst/pbutils/pbutils.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "phonalis/audio_reader.hpp"

namespace phonalis::detail {

void requireGStreamer() {
    static std::once_flag once;
    static std::string failure;
    // A failed start returns normally and leaves its text in `failure`, so the flag is spent and
    // later calls throw the same error without trying again. An exception thrown inside the lambda
    // would instead make the next call run it anew.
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

// The result carries the factory's floating reference, which gst_bin_add takes over, so an element
// put in a bin needs no unref by the caller.
GstElement* makeElement(const char* factory, const char* package) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        throw AudioFileError(std::string("GStreamer's ") + factory + " element is missing (" + package + ")");
    }
    return element;
}

std::string formatDescription(const GstCaps* caps) {
    // Null, empty and ANY caps hold no structure that could be described, so they stop here.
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
        // Cuts from the space before the parenthesis: the example becomes "E-AC-3". A description
        // that goes on after the parenthesis is left whole.
        description.erase(at);
    }
    return description;
}

std::string containerName(const GstCaps* caps) {
    const std::string type = mediaTypeOf(caps);
    // An empty type means there is no structure, and the field lookups below need structure 0.
    if (type.empty()) {
        return formatDescription(caps);
    }
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const auto text = [s](const char* field) {
        const gchar* value = gst_structure_get_string(s, field);
        return std::string(value != nullptr ? value : "");
    };
    if (type == "video/quicktime") {
        const std::string variant = text("variant");
        // Any variant that is neither "iso..." nor "3gpp", a missing one included, counts as MOV.
        return variant.starts_with("iso") ? "MP4" : variant == "3gpp" ? "3GP" : "MOV";
    }
    if (type == "audio/mpeg") {
        const std::string format = text("stream-format");
        if (format == "adts" || format == "adif") {
            return format == "adts" ? "ADTS" : "ADIF";
        }
        gint version = 0;
        gint layer = 0;
        // Version 1 with layer 3 gives "MP3". Other versions, or a layer missing or outside 1 to
        // 3, get GStreamer's description.
        if (gst_structure_get_int(s, "mpegversion", &version) && version == 1 &&
            gst_structure_get_int(s, "layer", &layer) && layer >= 1 && layer <= 3) {
            return "MP" + std::to_string(layer);
        }
        return formatDescription(caps);
    }
    if (type == "video/mpeg") {
        gboolean system = FALSE;
        if (gst_structure_get_boolean(s, "systemstream", &system) && system) {
            return "MPEG-PS";
        }
        return formatDescription(caps);
    }
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"audio/x-m4a", "M4A"},         {"application/x-3gp", "3GP"},     {"application/mxf", "MXF"},
        {"video/x-matroska", "Matroska"}, {"audio/x-matroska", "Matroska"}, {"video/x-matroska-3d", "Matroska"},
        {"video/webm", "WebM"},         {"audio/webm", "WebM"},           {"video/mpegts", "MPEG-TS"},
        {"audio/x-ac3", "AC-3"},        {"audio/x-eac3", "E-AC-3"},       {"audio/x-dts", "DTS"},
        {"application/ogg", "Ogg"},     {"audio/ogg", "Ogg"},             {"audio/x-flac", "FLAC"},
        {"audio/x-wav", "WAV"},         {"audio/x-rf64", "RF64"},         {"audio/x-w64", "W64"},
        {"audio/x-aiff", "AIFF"},       {"audio/x-caf", "CAF"},           {"video/x-msvideo", "AVI"},
        {"video/x-flv", "FLV"},         {"audio/x-wavpack", "WavPack"},   {"video/x-ms-asf", "ASF"},
    };
    for (const auto& [media, name] : names) {
        if (type == media) {
            return std::string(name);
        }
    }
    return formatDescription(caps);
}

std::string streamIdOf(GstPad* pad) {
    gchar* id = gst_pad_get_stream_id(pad);
    // A ghost pad may have no id of its own while its target does. The target comes with a
    // reference that must be dropped here.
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
    // Strips in any order, so "Not found.\n" becomes "Not found" and fits inside the parentheses
    // of a longer message.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

}  // namespace phonalis::detail
