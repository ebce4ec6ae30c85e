/*
 * Python integers arrive here as long long and are compared with their limits at that width before
 * being narrowed, so an oversized value is reported instead of wrapping into range. A failed check
 * ends in throwOutOfRange, which does not return, so the cast after it sees only a value that
 * fits.
 */
#include "arguments.hpp"

#include <pybind11/pybind11.h>

#include "phonalis/limits.hpp"

namespace phonalis::python {

void throwOutOfRange(const char* argument, const std::string& range, const std::string& value) {
    throw pybind11::value_error(std::string(argument) + " must be " + range + ", got " + value);
}

SampleRate checkedSampleRate(long long sampleRate, const char* argument) {
    // Tested before SampleRate is built, whose own constructor would throw a std::domain_error
    // that names neither argument nor range.
    if (sampleRate < minSampleRate || sampleRate > maxSampleRate) {
        throwOutOfRange(argument, std::to_string(minSampleRate) + " to " + std::to_string(maxSampleRate) + " Hz",
                        std::to_string(sampleRate));
    }
    return SampleRate(static_cast<long>(sampleRate));
}

ChannelCount checkedChannels(long long channels, const char* argument) {
    if (channels < minChannelCount || channels > maxChannelCount) {
        throwOutOfRange(argument, std::to_string(minChannelCount) + " to " + std::to_string(maxChannelCount),
                        std::to_string(channels));
    }
    return ChannelCount(static_cast<int>(channels));
}

std::uint64_t checkedMilliseconds(long long ms, const char* argument) {
    if (ms < 0) {
        throwOutOfRange(argument, "0 ms or more", std::to_string(ms));
    }
    return static_cast<std::uint64_t>(ms);
}

unsigned checkedChannelIndex(long long channel, int channels, const char* argument) {
    // With 6 channels, 5 passes and 6 gives "channel must be 0 to 5 for a 6-channel meter, got 6".
    if (channel < 0 || channel >= channels) {
        throwOutOfRange(argument,
                        channels == 1 ? std::string("0 for a 1-channel meter")
                                      : "0 to " + std::to_string(channels - 1) + " for a " +
                                            std::to_string(channels) + "-channel meter",
                        std::to_string(channel));
    }
    return static_cast<unsigned>(channel);
}

}  // namespace phonalis::python
