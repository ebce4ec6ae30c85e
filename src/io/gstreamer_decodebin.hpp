#pragma once

// The front half of every GStreamer pipeline the reader builds: filesrc !
// decodebin, autoplugged so that no refused element (gstreamer_element_filter)
// is ever tried, no stream other than audio is decoded, and an audio stream
// only when the caller asks for it. Streams left undecoded come out of
// decodebin as they are, for the caller to send to a fakesink.

#include <gst/gst.h>

#include <functional>
#include <string>

#include "gstreamer_runtime.hpp"

namespace phonalis::detail {

// Called on GStreamer's streaming threads; they must outlive the pipeline.
struct DecodebinHooks {
    // Whether the audio stream of this stream id is decoded.
    std::function<bool(const std::string& streamId)> decode;
    // A new source pad of decodebin: a decoded audio stream, or a stream left
    // as it is.
    std::function<void(GstPad* pad)> padAdded;
    // A stream for which no element is left to try: no decoder is installed
    // (or only refused ones).
    std::function<void(GstPad* pad, GstCaps* caps)> unknownType;
    // The caps an audio stream has where a decoder is tried on it.
    std::function<void(const std::string& streamId, GstCaps* caps)> decoderInput;
    // A source pad of a demuxer, in the order the demuxer adds them.
    std::function<void(GstPad* pad)> demuxerPad;
};

// A pipeline reading the file at `path`, in state NULL; `*decodebin` is set
// to its decodebin (owned by the pipeline).
ElementPtr makeDecodePipeline(const std::string& path, DecodebinHooks& hooks, GstElement** decodebin);

// Whether the factory of `element` is a demuxer.
bool isDemuxer(GstElement* element);

}  // namespace phonalis::detail
