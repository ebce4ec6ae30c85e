#pragma once

// What every part of the GStreamer reader shares: starting GStreamer once in
// the process, owning references to its objects, and naming formats as
// GStreamer's own descriptions do ("MPEG-4 AAC", "E-AC-3", "Matroska").

#include <gst/gst.h>

#include <memory>
#include <string>

namespace phonalis::detail {

// Starts GStreamer on the first call (later calls return at once). Throws
// AudioFileError when it cannot start.
void requireGStreamer();

struct GstObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GstCapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct GstSampleUnref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct GstMessageUnref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};

using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using SamplePtr = std::unique_ptr<GstSample, GstSampleUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;

// A new element of the factory `factory`; throws AudioFileError naming the
// element and the package that brings it when it is not installed.
GstElement* makeElement(const char* factory, const char* package);

// GStreamer's description of the format of `caps` ("MPEG-4 AAC", "Opus",
// "Raw 24-bit PCM audio", "Matroska", ...); the media type when it has none.
std::string formatDescription(const GstCaps* caps);

// The short name of the container format that typefind's `caps` describe, as
// people name them: "MP4" (an ISO base media file), "M4A" (one whose brand
// says so), "MOV", "3GP", "MXF", "Matroska", "WebM", "MPEG-TS", "MPEG-PS",
// "ADTS", "AC-3", "Ogg", "FLAC", "WAV", ...; GStreamer's description for any
// other format.
std::string containerName(const GstCaps* caps);

// The stream id of the stream through `pad`, or through the pad it stands
// for when it is a ghost pad; empty when none is known yet.
std::string streamIdOf(GstPad* pad);

// The media type of the first structure of `caps` ("audio/mpeg"), or "".
std::string mediaTypeOf(const GstCaps* caps);

// The text of a GStreamer error message, without the final full stop.
std::string errorText(GstMessage* message);

}  // namespace phonalis::detail
