// Times phonalis::Meter::addFrames on the same chunks that the Python
// benchmark hands to phonalis.Meter.add, for the per-call overhead.
//
//   add_frames_timing RATE CHANNELS MODE CHUNK_FRAMES CALLS < frames.f32
//
// Reads interleaved float32 frames (at least CHUNK_FRAMES of them), feeds the
// first CHUNK_FRAMES frames CALLS times and prints the median over five runs
// of the time per call in nanoseconds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <vector>

#include "phonalis/meter.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: add_frames_timing RATE CHANNELS MODE CHUNK_FRAMES CALLS < frames.f32\n");
        return 2;
    }
    const long rate = std::atol(argv[1]);
    const int channels = std::atoi(argv[2]);
    const auto mode = static_cast<phonalis::Mode>(std::atoi(argv[3]));
    const auto chunk = static_cast<std::uint64_t>(std::atoll(argv[4]));
    const long calls = std::atol(argv[5]);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto* samples = reinterpret_cast<const float*>(bytes.data());

    std::vector<double> perCall;
    for (int run = 0; run < 5; ++run) {
        phonalis::Meter meter(channels, rate, mode);
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < calls; ++n) {
            meter.addFrames(phonalis::FrameData(samples), chunk);
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        perCall.push_back(elapsed.count() / static_cast<double>(calls));
    }
    std::sort(perCall.begin(), perCall.end());
    std::printf("%.1f\n", perCall[2]);
    return 0;
}
