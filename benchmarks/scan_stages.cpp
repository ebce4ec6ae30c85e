// Times the two stages of phonalis-scan separately on one file: decoding it
// into memory with libsndfile, and measuring the decoded samples with
// addFrames in the scanner's mode (with and without true peak, and with the
// scanner's 100 ms loudness reads). Prints one JSON object of seconds.
// Usage: phonalis-scan-stages FILE

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <phonalis/phonalis.hpp>
#include <vector>

namespace {

using phonalis::Mode;
using phonalis::detail::Meter;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double measure(const std::vector<float>& samples, int channels, long rate, Mode mode, bool steps) {
    const std::uint64_t frames = samples.size() / static_cast<std::size_t>(channels);
    const auto start = Clock::now();
    Meter meter(channels, rate, mode);
    if (steps) {
        const std::uint64_t samplesIn100ms = (static_cast<std::uint64_t>(rate) + 5) / 10;
        std::uint64_t fed = 0;
        double sink = 0.0;
        for (std::uint64_t run = 4 * samplesIn100ms; fed + run <= frames; run = samplesIn100ms) {
            meter.addFrames(samples.data() + fed * static_cast<std::uint64_t>(channels), run);
            fed += run;
            sink += meter.loudnessMomentary() + meter.loudnessShortterm();
        }
        meter.addFrames(samples.data() + fed * static_cast<std::uint64_t>(channels), frames - fed);
        volatile double kept = sink;
        (void)kept;
    } else {
        constexpr std::uint64_t block = 16384;
        for (std::uint64_t fed = 0; fed < frames; fed += block) {
            meter.addFrames(samples.data() + fed * static_cast<std::uint64_t>(channels),
                            std::min(block, frames - fed));
        }
    }
    volatile double result = meter.loudnessGlobal() + meter.loudnessRange() + meter.truePeak();
    (void)result;
    return since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: phonalis-scan-stages FILE\n");
        return 2;
    }
    auto start = Clock::now();
    SF_INFO info{};
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    const double decode = since(start);

    const Mode withoutTruePeak = Mode::Shortterm | Mode::Global | Mode::Range | Mode::SamplePeak;
    const Mode withTruePeak = withoutTruePeak | Mode::TruePeak;
    const nlohmann::json out = {
        {"frames", info.frames},
        {"channels", info.channels},
        {"decode_s", decode},
        {"measure_s", measure(samples, info.channels, info.samplerate, withTruePeak, false)},
        {"measure_no_true_peak_s", measure(samples, info.channels, info.samplerate, withoutTruePeak, false)},
        {"measure_with_reads_s", measure(samples, info.channels, info.samplerate, withTruePeak, true)},
        {"measure_with_reads_no_true_peak_s", measure(samples, info.channels, info.samplerate, withoutTruePeak, true)},
    };
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
