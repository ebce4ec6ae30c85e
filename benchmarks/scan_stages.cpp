// Times the two stages of phonalis-scan separately on one file: decoding it
// into memory with libsndfile, and measuring the decoded samples with
// addFrames in the scanner's mode (with and without true peak, and with the
// scanner's 100 ms loudness reads). Prints one JSON object of seconds.
// With --decoders it times decoding alone, in processor seconds: the file
// read through phonalis::AudioReader in the scanner's blocks, and for a FLAC
// file libFLAC decoding it into its own arrays with nothing else done (the
// decoder's cost).
// Usage: phonalis-scan-stages [--decoders] FILE

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// libFLAC's decoding of the whole file, its output left in its arrays; -1
// for a file that is not FLAC.
double libflacSeconds(const char* path) {
    const double start = processorSeconds();
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    const auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*) {
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    const bool ok = FLAC__stream_decoder_init_file(decoder, path, write, nullptr, error, nullptr) ==
                        FLAC__STREAM_DECODER_INIT_STATUS_OK &&
                    FLAC__stream_decoder_process_until_end_of_stream(decoder);
    FLAC__stream_decoder_delete(decoder);
    return ok ? processorSeconds() - start : -1.0;
}

// The scanner's reading of the file, block by block.
double readerSeconds(const char* path) {
    const double start = processorSeconds();
    phonalis::AudioReader reader(path);
    phonalis::SampleBlock block;
    while (reader.read(block, 16384) > 0) {
    }
    return processorSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--decoders") == 0) {
        const nlohmann::json out = {{"decode_reader_cpu_s", readerSeconds(argv[2])},
                                    {"decode_libflac_cpu_s", libflacSeconds(argv[2])}};
        std::printf("%s\n", out.dump().c_str());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: phonalis-scan-stages [--decoders] FILE\n");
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
