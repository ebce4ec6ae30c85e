// libFuzzer target for phonalis::AudioReader: the input's bytes are an audio
// file, put in an anonymous in-memory file (memfd_create) and opened through
// /proc/self/fd/N, the way the scanner opens any path. Every block is read
// and fed to a meter built for the file, as the scanner does.
//
// Build and run: see the README's Fuzzing section (`make fuzz`, `make
// fuzz-merge`). The corpus, tests/fuzz/reader_corpus, began as tiny WAV,
// AIFF, CAF, FLAC, Ogg and other files written by make_reader_corpus.cpp
// (build-fuzz/make_reader_corpus DIR) and grows by merged findings.
// libsndfile itself is not built with the sanitizers: what is checked is
// the reader, the meter, and what they make of whatever libsndfile returns.
//
// Checked for every input:
//   - no sanitizer report; opening either succeeds or throws AudioFileError
//     with a non-empty reason (nothing else escapes);
//   - an open file has 1 to 64 channels and a rate of 16 to 2822400 Hz, and
//     a layout of one role and one label per channel;
//   - read() fills at most the frames asked for, in the width the reader
//     announced, and throws nothing but AudioFileError;
//   - firstNonFiniteFrame agrees with a plain scan of each block (integer
//     widths are always finite);
//   - the meter's filter states are not finite once a non-finite sample
//     reached a measured channel, and finite while the audio is clean
//     (finite, at most 1e100) at a stable rate; every peak is >= 0, never
//     NaN, and the true peak is at least the sample peak;
//   - a FLAC file read as integers (which the reader decodes through libFLAC
//     directly) gives, read for read, the frames, samples and failures that
//     libsndfile's own sf_readf_short / sf_readf_int give.
// A read is capped (frames x channels per input), so that a header claiming
// hours of audio costs no more than a short file.

#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "phonalis/phonalis.hpp"
#include "phonalis/sample_check.hpp"

namespace {

using phonalis::AudioFileError;
using phonalis::AudioReader;
using phonalis::Channel;
using phonalis::Meter;
using phonalis::Mode;

// Samples (frames x channels) read per input, and frames per read.
constexpr std::uint64_t sampleBudget = std::uint64_t{1} << 15;
constexpr std::uint64_t blockFrames = 1024;
// Doubles of ring for the meter: a file whose 3 s (or 400 ms) of rings would
// take more is measured without the short-term (or any loudness) window.
constexpr std::uint64_t ringBudget = 1 << 16;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "reader_fuzz: invariant violated: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) fail(what, detail);
}

// The bytes as a file with a path; closed when it goes.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("reader_fuzz", MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            check(n > 0, "write to the memory file");
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

std::uint64_t ringFrames(long rate, std::uint64_t ms) { return static_cast<std::uint64_t>(rate) * ms / 1000 + 1; }

Mode modeFor(long rate, int channels) {
    const auto perChannel = ringBudget / static_cast<std::uint64_t>(channels);
    const Mode peaks = Mode::SamplePeak | Mode::TruePeak;
    if (ringFrames(rate, 3000) <= perChannel) return peaks | Mode::Shortterm | Mode::Global | Mode::Range;
    if (ringFrames(rate, 400) <= perChannel) return peaks | Mode::Momentary | Mode::Global;
    return peaks;
}

// What one block holds, by a plain scan: the first frame with a non-finite
// sample, and per channel whether one was there, or a finite one above 1e100.
struct Scan {
    std::uint64_t firstBad;
    std::vector<bool> nonFinite, huge;
};

Scan scan(const phonalis::SampleBlock& block, int channels) {
    Scan s{block.frames, std::vector<bool>(static_cast<std::size_t>(channels)),
           std::vector<bool>(static_cast<std::size_t>(channels))};
    std::visit(
        [&](const auto& samples) {
            using T = typename std::decay_t<decltype(samples)>::value_type;
            if constexpr (std::is_floating_point_v<T>) {
                const auto n = block.frames * static_cast<std::uint64_t>(channels);
                check(samples.size() >= n, "the block holds its frames");
                for (std::uint64_t k = 0; k < n; ++k) {
                    const double x = samples[k];
                    const auto c = static_cast<std::size_t>(k % static_cast<std::uint64_t>(channels));
                    if (!std::isfinite(x)) {
                        s.nonFinite[c] = true;
                        s.firstBad = std::min<std::uint64_t>(s.firstBad, k / static_cast<std::uint64_t>(channels));
                    } else if (std::fabs(x) > 1e100) {
                        s.huge[c] = true;
                    }
                }
            }
        },
        block.samples);
    return s;
}

bool widthMatches(const phonalis::SampleBlock& block, AudioReader::Width width) {
    switch (width) {
        case AudioReader::Width::Int16: return std::holds_alternative<std::vector<short>>(block.samples);
        case AudioReader::Width::Int32: return std::holds_alternative<std::vector<int>>(block.samples);
        case AudioReader::Width::Float32: return std::holds_alternative<std::vector<float>>(block.samples);
        default: return std::holds_alternative<std::vector<double>>(block.samples);
    }
}

void checkPeaks(const Meter& meter) {
    for (int c = 0; c < meter.getChannels(); ++c) {
        const double sp = meter.samplePeak(static_cast<unsigned>(c));
        const double tp = meter.truePeak(static_cast<unsigned>(c));
        check(!std::isnan(sp) && !std::isnan(tp) && sp >= 0.0 && tp >= sp, "peaks", std::to_string(c));
    }
}

// libsndfile reading the same FLAC file as the reader, as the reader read it
// before it decoded FLAC through libFLAC: each read is held to the reader's.
class LibsndfileTwin {
public:
    LibsndfileTwin(const std::string& path, const AudioReader& reader) {
        const AudioReader::Width width = reader.width();
        const bool integers = width == AudioReader::Width::Int16 || width == AudioReader::Width::Int32;
        if (reader.container() != "FLAC" || !integers) return;
        SF_INFO info{};
        file_ = sf_open(path.c_str(), SFM_READ, &info);
        check(file_ != nullptr, "libsndfile opens the FLAC file the reader opened");
        shorts_ = reader.width() == AudioReader::Width::Int16;
        channels_ = info.channels;
    }
    ~LibsndfileTwin() {
        if (file_ != nullptr) sf_close(file_);
    }
    LibsndfileTwin(const LibsndfileTwin&) = delete;
    LibsndfileTwin& operator=(const LibsndfileTwin&) = delete;

    // The reader's read of `want` frames gave `block` (`got` frames) or failed with `error`.
    void compare(std::uint64_t want, const phonalis::SampleBlock& block, std::uint64_t got, const char* error) {
        if (file_ == nullptr) return;
        const std::size_t values = static_cast<std::size_t>(want) * static_cast<std::size_t>(channels_);
        shorts_ ? s_.resize(values) : i_.resize(values);
        const sf_count_t n = shorts_ ? sf_readf_short(file_, s_.data(), static_cast<sf_count_t>(want))
                                     : sf_readf_int(file_, i_.data(), static_cast<sf_count_t>(want));
        if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
            const std::string expected = std::string("decoding failed: ") + sf_strerror(file_);
            check(error != nullptr && expected == error, "the FLAC read fails as libsndfile's", expected);
            return;
        }
        check(error == nullptr, "the FLAC read fails where libsndfile's does not", error == nullptr ? "" : error);
        check(static_cast<std::uint64_t>(n) == got, "the FLAC read gives libsndfile's frames");
        const std::size_t count = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels_);
        const bool same = shorts_ ? std::equal(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(count),
                                               std::get<std::vector<short>>(block.samples).begin())
                                  : std::equal(i_.begin(), i_.begin() + static_cast<std::ptrdiff_t>(count),
                                               std::get<std::vector<int>>(block.samples).begin());
        check(same, "the FLAC read gives libsndfile's samples");
    }

private:
    SNDFILE* file_ = nullptr;
    bool shorts_ = true;
    int channels_ = 0;
    std::vector<short> s_;
    std::vector<int> i_;
};

void measure(AudioReader& reader, LibsndfileTwin& twin) {
    const int channels = reader.channels();
    const long rate = reader.sampleRate();
    check(channels >= 1 && channels <= 64, "channel count", std::to_string(channels));
    check(rate >= 16 && rate <= 2822400, "sample rate", std::to_string(rate));
    check(reader.labels().size() == static_cast<std::size_t>(channels), "one label per channel");
    const auto& roles = reader.roles();
    check(roles.size() == static_cast<std::size_t>(channels) && reader.layout().channels() == channels,
          "one role per channel");
    (void)reader.container();
    (void)reader.encoding();
    (void)reader.frames();

    const Mode mode = modeFor(rate, channels);
    Meter meter(phonalis::ChannelCount(channels), phonalis::SampleRate(rate), mode);
    for (std::size_t c = 0; c < roles.size(); ++c) meter.setChannel(static_cast<std::uint32_t>(c), roles[c]);
    std::vector<bool> measured(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        measured[static_cast<std::size_t>(c)] = roles[static_cast<std::size_t>(c)] != Channel::Unused;
    }
    const bool filters = phonalis::hasMode(mode, Mode::Momentary);
    const bool stable = phonalis::kWeightingStable(rate);
    bool poisoned = false, unknown = !stable;

    const std::uint64_t maxFrames = std::max<std::uint64_t>(1, sampleBudget / static_cast<std::uint64_t>(channels));
    std::uint64_t total = 0;
    phonalis::SampleBlock block;
    while (total < maxFrames) {
        const std::uint64_t want = std::min(blockFrames, maxFrames - total);
        std::uint64_t got = 0;
        try {
            got = reader.read(block, want);
        } catch (const AudioFileError& e) {
            check(*e.what() != '\0', "a read error has a reason");
            twin.compare(want, block, 0, e.what());
            return;
        }
        twin.compare(want, block, got, nullptr);
        if (got == 0) break;
        check(got <= want && got == block.frames, "read() fills at most the frames asked for");
        check(widthMatches(block, reader.width()), "the block has the announced width");
        total += got;
        const Scan s = scan(block, channels);
        const auto data = block.frameData(0, channels);
        check(phonalis::firstNonFiniteFrame(data, got, channels) == s.firstBad, "firstNonFiniteFrame",
              std::to_string(s.firstBad));
        meter.addFrames(data, got);
        for (std::size_t c = 0; c < measured.size(); ++c) {
            if (!measured[c] || !filters) continue;
            poisoned = poisoned || s.nonFinite[c];
            unknown = unknown || s.huge[c];
        }
        if (poisoned) {
            check(!meter.filterStatesFinite(), "filterStatesFinite after a non-finite sample");
        } else if (!unknown) {
            check(meter.filterStatesFinite(), "filterStatesFinite after clean audio");
        }
    }
    checkPeaks(meter);
    if (filters) {
        (void)meter.loudnessMomentary();
        (void)meter.loudnessGlobal();
    }
    if (phonalis::hasMode(mode, Mode::Range)) (void)meter.loudnessRange();
}

}  // namespace

// Damaged Ogg Vorbis streams make libvorbis leak its info block inside
// libsndfile's failed open; leaks whose stacks reach only into the system's
// codec libraries are theirs. libsndfile itself is not listed: a SNDFILE the
// reader failed to close would still be reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvorbis.so\nleak:libvorbisenc.so\nleak:libogg.so\nleak:libFLAC.so\nleak:libopus.so\n"
           "leak:libmpg123.so\nleak:libmp3lame.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    try {
        AudioReader reader(file.path());
        LibsndfileTwin twin(file.path(), reader);
        measure(reader, twin);
    } catch (const AudioFileError& e) {
        check(*e.what() != '\0', "an open error has a reason");
    }
    return 0;
}
