#pragma once

// Range checks of the arguments of the streaming and programme calls. Each
// failure is a ValueError that names the argument, its allowed range and the
// value given, in the caller's terms.

#include <cstdint>
#include <string>

#include "phonalis/types.hpp"

namespace phonalis::python {

// `sample_rate` in 16 to 2822400 Hz.
SampleRate checkedSampleRate(long long sampleRate, const char* argument = "sample_rate");

// `channels` in 1 to 64.
ChannelCount checkedChannels(long long channels, const char* argument = "channels");

// A count of milliseconds, 0 or more.
std::uint64_t checkedMilliseconds(long long ms, const char* argument);

// A channel index of a meter with `channels` channels.
unsigned checkedChannelIndex(long long channel, int channels, const char* argument = "channel");

// Throws pybind11::value_error("<argument> must be <range>, got <value>").
[[noreturn]] void throwOutOfRange(const char* argument, const std::string& range, const std::string& value);

}  // namespace phonalis::python
