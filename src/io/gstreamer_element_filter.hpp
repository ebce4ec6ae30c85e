#pragma once

// The elements the GStreamer reader never uses: those of GStreamer's libav
// plugin (avdec_*, avenc_*, avdemux_*, avmux_*), which are built on ffmpeg.
// The reader decodes with the codec libraries of GStreamer's own plugin sets
// only; where a codec has no other decoder, it says which decoder is missing.

#include <gst/gst.h>

#include <string_view>

namespace phonalis::detail {

// By the factory's name and its plugin's name and source package, any of
// which may be empty.
bool refusedElement(std::string_view factoryName, std::string_view pluginName, std::string_view pluginSource);

bool refusedFactory(GstElementFactory* factory);

}  // namespace phonalis::detail
