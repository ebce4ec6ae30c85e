/*
 * Encodes raw PCM into files by running a GStreamer pipeline to its end. A test first skips itself
 * if elements are missing, then describes each input as a RawStream, with bytes from bytesOf or
 * bytesOf24 and caps from rawCaps, and hands them to runPipeline with a launch text. That call
 * blocks until end of stream, an error or a timeout, and reports failure by throwing
 * std::runtime_error. GStreamer is initialised on first use.
 */
#pragma once

// Test files made with GStreamer's own encoders and muxers: raw samples pushed
// through appsrc elements into a gst-launch description, written to disk.

#include <gst/gst.h>
#include <gst/app/gstappsrc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace phonalis::test {

inline void startGStreamer() {
    // Initialised once per process and the outcome kept, so after a failure each later call throws
    // as well.
    static const bool started = gst_init_check(nullptr, nullptr, nullptr) == TRUE;
    if (!started) {
        throw std::runtime_error("GStreamer does not start");
    }
}

// The elements of `names` that are not installed, separated by spaces.
inline std::string missingElements(std::initializer_list<const char*> names) {
    startGStreamer();
    std::string missing;
    for (const char* name : names) {
        // The lookup returns a reference that the caller owns.
        if (GstElementFactory* factory = gst_element_factory_find(name)) {
            gst_object_unref(factory);
        } else {
            missing += (missing.empty() ? "" : " ") + std::string(name);
        }
    }
    return missing;
}

// Expands to GTEST_SKIP, which returns from the enclosing function: use it directly in a test body
// or SetUp, with gtest included beforehand.
#define PHONALIS_SKIP_WITHOUT(...)                                                           \
    if (const std::string missing_ = ::phonalis::test::missingElements({__VA_ARGS__});        \
        !missing_.empty())                                                                   \
    GTEST_SKIP() << "GStreamer elements not installed: " << missing_

// One stream for an appsrc named "src0", "src1", ...: raw bytes cut into
// buffers of `framesPerBuffer` frames.
struct RawStream {
    std::string caps;  // "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"
    std::vector<std::uint8_t> bytes;
    int rate = 48000;
    // Must agree with caps, as must rate, since time stamps are computed from them: 2 channels x 2
    // bytes = 4.
    std::size_t bytesPerFrame = 4;
    std::size_t framesPerBuffer = 1024;
};

// Copies in the host's byte order, which is that of S16LE on a little-endian machine.
inline std::vector<std::uint8_t> bytesOf(const std::vector<short>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// 24-bit samples (in the low bits of an int) as packed little-endian S24LE.
inline std::vector<std::uint8_t> bytesOf24(const std::vector<int>& samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 3);
    for (const int v : samples) {
        // Unsigned, so the shifts below work on the two's complement bits: -2 becomes FE FF FF.
        const auto u = static_cast<std::uint32_t>(v);
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u >> 16));
    }
    return out;
}

inline std::string rawCaps(const char* format, int rate, int channels, std::uint64_t mask = 0) {
    std::string caps = std::string("audio/x-raw,format=") + format + ",layout=interleaved,rate=" +
                       std::to_string(rate) + ",channels=" + std::to_string(channels);
    // A mask of 0 leaves the field out of the caps altogether.
    if (mask != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(mask));
        caps += std::string(",channel-mask=(bitmask)") + text;
    }
    return caps;
}

// Runs `launch` (with appsrc elements src0.. for `streams`) to its end.
inline void runPipeline(const std::string& launch, const std::vector<RawStream>& streams) {
    startGStreamer();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    // The parser can return a pipeline and set an error too; both cases count as failure, and the
    // partial pipeline is released.
    if (pipeline == nullptr || error != nullptr) {
        const std::string text = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        throw std::runtime_error("gst_parse_launch: " + text + " in " + launch);
    }
    std::vector<GstElement*> sources;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        // The launch text must name an appsrc for each stream. The reference gained here is held
        // until after the pipeline has stopped.
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), ("src" + std::to_string(i)).c_str());
        GstCaps* caps = gst_caps_from_string(streams[i].caps.c_str());
        g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
        gst_caps_unref(caps);
        sources.push_back(source);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Streams are pushed one after the other, so src1 gets its first buffer only when src0 has
    // ended. This relies on appsrc queueing without blocking, its default.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const RawStream& s = streams[i];
        const std::size_t chunk = s.framesPerBuffer * s.bytesPerFrame;
        std::uint64_t frames = 0;
        for (std::size_t at = 0; at < s.bytes.size(); at += chunk) {
            // The last buffer may be short: 10000 bytes in chunks of 4096 leave 1808, or 452
            // frames of 4 bytes. A chunk of 0 would never advance.
            const std::size_t size = std::min(chunk, s.bytes.size() - at);
            GstBuffer* buffer = gst_buffer_new_memdup(s.bytes.data() + at, size);
            const std::uint64_t n = size / s.bytesPerFrame;
            // Times come from the running frame count, so rounding does not add up and buffers
            // abut: at 48 kHz, 1024 frames end at 21333333 ns, 2048 at 42666666 and 3072 at
            // 64000000.
            GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frames, GST_SECOND, static_cast<guint64>(s.rate));
            GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames + n, GST_SECOND, static_cast<guint64>(s.rate)) -
                                          GST_BUFFER_PTS(buffer);
            frames += n;
            // The appsrc takes over the buffer, so it is not released here.
            gst_app_src_push_buffer(GST_APP_SRC(sources[i]), buffer);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(sources[i]));
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string failure;
    if (message == nullptr) {
        failure = "no end of stream within 120 s";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, nullptr);
        failure = error->message;
        g_clear_error(&error);
    }
    if (message != nullptr) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // An element must be back in the NULL state before its last reference goes. The failure is
    // thrown only after this clean-up.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* source : sources) {
        gst_object_unref(source);
    }
    gst_object_unref(pipeline);
    if (!failure.empty()) {
        throw std::runtime_error("making a test file: " + failure + " in " + launch);
    }
}

}  // namespace phonalis::test
