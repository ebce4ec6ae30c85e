// Feeds raw interleaved frames to the library's meter and prints every query,
// for comparing the Python Meter with the C++ one on the same frames.
//
//   native_meter RATE CHANNELS MODE DTYPE CHUNK ROLES < frames.raw
//
// DTYPE is f32, f64, i16 or i32; CHUNK the frames per addFrames call (0: all
// at once); ROLES "-" for the defaults or comma-separated role codes. Prints
// one query per line as "name value" with the value as a C99 hex float.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "phonalis/meter.hpp"

namespace {

template <typename T>
void feed(phonalis::Meter& meter, const std::vector<char>& bytes, int channels, std::uint64_t chunk) {
    const auto* samples = reinterpret_cast<const T*>(bytes.data());
    const std::uint64_t frames = bytes.size() / sizeof(T) / static_cast<std::uint64_t>(channels);
    if (chunk == 0) {
        chunk = frames;
    }
    for (std::uint64_t start = 0; start < frames; start += chunk) {
        const std::uint64_t n = std::min(chunk, frames - start);
        meter.addFrames(phonalis::FrameData(samples + start * static_cast<std::uint64_t>(channels)), n);
    }
}

void print(const char* name, double value) { std::printf("%s %a\n", name, value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: native_meter RATE CHANNELS MODE DTYPE CHUNK ROLES < frames.raw\n");
        return 2;
    }
    const long rate = std::atol(argv[1]);
    const int channels = std::atoi(argv[2]);
    const auto mode = static_cast<phonalis::Mode>(std::atoi(argv[3]));
    const std::string dtype = argv[4];
    const auto chunk = static_cast<std::uint64_t>(std::atoll(argv[5]));
    phonalis::Meter meter(channels, rate, mode);
    if (std::string(argv[6]) != "-") {
        std::stringstream roles(argv[6]);
        std::string code;
        for (std::uint32_t c = 0; std::getline(roles, code, ','); ++c) {
            meter.setChannel(c, static_cast<phonalis::Channel>(std::stoi(code)));
        }
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (dtype == "f32") feed<float>(meter, bytes, channels, chunk);
    if (dtype == "f64") feed<double>(meter, bytes, channels, chunk);
    if (dtype == "i16") feed<short>(meter, bytes, channels, chunk);
    if (dtype == "i32") feed<int>(meter, bytes, channels, chunk);

    using phonalis::hasMode;
    using phonalis::Mode;
    if (hasMode(mode, Mode::Momentary)) print("momentary", meter.loudnessMomentary());
    if (hasMode(mode, Mode::Shortterm)) print("short_term", meter.loudnessShortterm());
    if (hasMode(mode, Mode::Global)) {
        print("integrated", meter.loudnessGlobal());
        print("relative_threshold", meter.relativeThreshold());
        print("integrated_ungated", meter.loudnessGlobalUngated());
        print("integrated_median", meter.loudnessGlobalMedian());
        print("integrated_median_after_gate", meter.loudnessGlobalMedianAfterGate());
        print("integrated_median_ungated", meter.loudnessGlobalMedianUngated());
    }
    if (hasMode(mode, Mode::Range)) print("loudness_range", meter.loudnessRange());
    if (hasMode(mode, Mode::SamplePeak)) {
        print("sample_peak", meter.samplePeak());
        for (int c = 0; c < channels; ++c) print(("sample_peak_" + std::to_string(c)).c_str(), meter.samplePeak(c));
    }
    if (hasMode(mode, Mode::TruePeak)) {
        print("true_peak", meter.truePeak());
        for (int c = 0; c < channels; ++c) print(("true_peak_" + std::to_string(c)).c_str(), meter.truePeak(c));
    }
    return 0;
}
