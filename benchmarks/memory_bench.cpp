// Peak resident memory of long measurements: 5.1 audio (six channels) at
// 48000 Hz, fed in 100 ms blocks, through a histogram meter and a block-list
// meter, for 10 and 60 minutes of audio. Each measurement runs in a child
// process of its own, whose peak resident set size the kernel reports when it
// is reaped; a child that only builds its input buffer gives the baseline.
// Prints figures, asserts nothing.
//
//   memory_bench              all cases
//   memory_bench MINUTES      only MINUTES of audio (both calculators)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phonalis/phonalis.hpp"

namespace {

using phonalis::FrameData;
using phonalis::Mode;
using phonalis::detail::Meter;

constexpr int channels = 6;
constexpr long rate = 48000;
constexpr std::uint64_t blockFrames = rate / 10;

// Momentary, short-term, integrated loudness and range.
constexpr Mode loudnessModes = Mode::Shortterm | Mode::Global | Mode::Range;

struct Case {
    const char* name;
    bool measure;
    Mode mode;
};

// Noise whose level changes every few seconds, so that gating and the range
// have work to do; regenerated into one reused block.
void fillBlock(std::vector<float>& block, std::uint32_t& state, std::uint64_t blockIndex) {
    const float level = 0.02f + 0.3f * static_cast<float>((blockIndex / 37) % 7) / 6.0f;
    for (float& x : block) {
        state = state * 1664525u + 1013904223u;
        x = level * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
}

double runChild(const Case& c, std::uint64_t minutes) {
    std::vector<float> block(blockFrames * channels);
    std::uint32_t state = 1770;
    double loudness = 0.0;
    if (c.measure) {
        Meter meter(phonalis::ChannelCount(channels), phonalis::SampleRate(rate), c.mode);
        const std::uint64_t blocks = minutes * 60 * 10;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            fillBlock(block, state, b);
            meter.addFrames(FrameData(std::in_place_index<0>, block.data()), blockFrames);
        }
        loudness = meter.loudnessGlobal() + meter.loudnessRange();
    } else {
        fillBlock(block, state, 0);
        loudness = block[0];
    }
    return loudness;
}

// Peak resident set of the child in kilobytes, and its run time.
struct Figures {
    long peakKb;
    double seconds;
};

Figures measureInChild(const Case& c, std::uint64_t minutes) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const double result = runChild(c, minutes);
        _exit(result == 12345.0 ? 1 : 0);  // keeps the measurement from being optimised away
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "memory_bench: child for %s failed\n", c.name);
        std::exit(1);
    }
    return {usage.ru_maxrss, seconds};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> lengths{10, 60};
    if (argc > 1) {
        lengths = {std::strtoull(argv[1], nullptr, 10)};
    }
    const Case baseline{"baseline (no meter)", false, Mode{}};
    const Case cases[] = {
        {"histogram", true, loudnessModes | Mode::Histogram},
        {"block list", true, loudnessModes},
    };
    const Figures base = measureInChild(baseline, 0);
    std::printf("5.1 at %ld Hz, fed in blocks of %llu frames; peak resident set per child process\n", rate,
                static_cast<unsigned long long>(blockFrames));
    std::printf("%-22s %8s %12s %14s %9s\n", "calculator", "minutes", "peak (KiB)", "above base", "seconds");
    std::printf("%-22s %8s %12ld %14s %9s\n", baseline.name, "-", base.peakKb, "-", "-");
    for (const Case& c : cases) {
        for (const std::uint64_t minutes : lengths) {
            const Figures f = measureInChild(c, minutes);
            std::printf("%-22s %8llu %12ld %14ld %9.2f\n", c.name, static_cast<unsigned long long>(minutes),
                        f.peakKb, f.peakKb - base.peakKb, f.seconds);
        }
    }
    return 0;
}
