#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::Meter;
using phonalis::MeterState;
using phonalis::Mode;
using phonalis::ProgrammeMeter;
using phonalis::test::modeOf;

using Bytes = std::vector<std::uint8_t>;

struct Source {
    const char* name;
    long rate;
    int channels;
    double seconds;
    float level;
};

// Levels from around the absolute gate to above the top bin (+29.9 LUFS,
// samples far beyond full scale), and programmes with no block at all.
const std::vector<Source> sources = {
    {"moving stereo", 48000, 2, 9.0, 0.5f},       {"mono 44.1 kHz", 44100, 1, 5.0, 0.1f},
    {"5.1 at 96 kHz", 96000, 6, 4.0, 0.8f},       {"around the gate", 48000, 2, 12.0, 0.0004f},
    {"above the top bin", 48000, 8, 4.0, 60.0f},  {"8 kHz", 8000, 1, 6.0, 0.3f},
    {"shorter than a block", 48000, 2, 0.3, 0.5f}, {"silence", 48000, 2, 5.0, 0.0f},
};

// Noise whose level swings slowly, so that blocks spread over many bins.
std::vector<float> audio(const Source& s, unsigned seed) {
    const auto frames = static_cast<std::size_t>(s.seconds * static_cast<double>(s.rate));
    std::vector<float> out = phonalis::test::noise(frames, s.channels, s.level, seed);
    for (std::size_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(s.rate);
        const auto envelope = static_cast<float>(0.02 + 0.98 * (0.5 + 0.5 * std::sin(1.3 * t + seed)));
        for (int c = 0; c < s.channels; ++c) {
            out[j * static_cast<std::size_t>(s.channels) + static_cast<std::size_t>(c)] *= envelope;
        }
    }
    return out;
}

class StateToHistogram : public testing::TestWithParam<Source> {};

// The state of a block-list meter, converted, is the state of a histogram
// meter fed the same audio, byte for byte, whatever else the meter measured.
TEST_P(StateToHistogram, EqualsTheStateOfAHistogramMeterFedTheSameAudio) {
    const Source& s = GetParam();
    const std::vector<float> samples = audio(s, 7);
    const std::uint64_t frames = samples.size() / static_cast<std::size_t>(s.channels);
    for (const unsigned bits : {0x05u, 0x0Fu, 0x1Fu, 0x3Fu}) {
        Meter list(s.channels, s.rate, modeOf(bits));
        Meter histogram(s.channels, s.rate, modeOf(bits) | Mode::Histogram);
        list.addFrames(samples.data(), frames);
        histogram.addFrames(samples.data(), frames);
        const MeterState fromList = MeterState::fromMeter(list, frames);
        const MeterState expected = MeterState::fromMeter(histogram, frames);
        ASSERT_EQ(fromList.kind(), MeterState::Kind::BlockList);
        const MeterState converted = fromList.toHistogram();
        EXPECT_EQ(converted.kind(), MeterState::Kind::Histogram);
        EXPECT_EQ(converted.toBytes(), expected.toBytes()) << "mode 0x" << std::hex << bits;
        EXPECT_EQ(converted.blockCount(), fromList.blockCount());
        EXPECT_EQ(converted.shortTermBlockCount(), fromList.shortTermBlockCount());
        if (std::string(s.name) == "above the top bin") {
            EXPECT_GT(expected.histogram()->blockHistogram()[999], 0u);
        }
        if (std::string(s.name) == "around the gate") {  // some blocks gated out, some kept
            EXPECT_GT(expected.blockCount(), 0u);
            EXPECT_LT(expected.blockCount(), static_cast<std::uint64_t>((s.seconds - 0.4) * 10));
        }
        // A histogram state is already what it asks for.
        EXPECT_EQ(expected.toHistogram().toBytes(), expected.toBytes());
        // The list itself is untouched: the state is a value.
        EXPECT_EQ(fromList.kind(), MeterState::Kind::BlockList);
    }
}

// The same through a programme measurement (what measure_files keeps), with
// and without true peaks, running or finished.
TEST_P(StateToHistogram, EqualsTheHistogramProgrammesState) {
    const Source& s = GetParam();
    const std::vector<float> samples = audio(s, 11);
    const std::uint64_t frames = samples.size() / static_cast<std::size_t>(s.channels);
    for (const bool truePeak : {false, true}) {
        phonalis::ProgrammeOptions options;
        options.truePeak = truePeak;
        ProgrammeMeter list(s.channels, s.rate, options);
        options.histogram = true;
        ProgrammeMeter histogram(s.channels, s.rate, options);
        list.addFrames(samples.data(), frames);
        histogram.addFrames(samples.data(), frames);
        EXPECT_EQ(MeterState::fromProgramme(list).toHistogram().toBytes(),
                  MeterState::fromProgramme(histogram).toBytes());
        list.finish();
        histogram.finish();
        EXPECT_EQ(MeterState::fromProgramme(list).toHistogram().toBytes(),
                  MeterState::fromProgramme(histogram).toBytes())
            << "finished, true peak " << truePeak;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, StateToHistogram, testing::ValuesIn(sources),
                         [](const testing::TestParamInfo<Source>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Converted states merge as the histogram states do: the album of converted
// files is the album of histogram meters, in any order.
TEST(StateToHistogram, ConvertedStatesMergeAsHistogramStates) {
    std::vector<MeterState> converted;
    std::vector<MeterState> histograms;
    unsigned seed = 3;
    for (const Source& s : sources) {
        if (s.rate != 48000 || s.channels != 2) {
            continue;  // an album of one format
        }
        const std::vector<float> samples = audio(s, seed++);
        const std::uint64_t frames = samples.size() / static_cast<std::size_t>(s.channels);
        Meter list(s.channels, s.rate, modeOf(0x3F));
        Meter histogram(s.channels, s.rate, modeOf(0x7F));
        list.addFrames(samples.data(), frames);
        histogram.addFrames(samples.data(), frames);
        converted.push_back(MeterState::fromMeter(list, frames).toHistogram());
        histograms.push_back(MeterState::fromMeter(histogram, frames));
    }
    const Bytes expected = phonalis::mergeStates(histograms).toBytes();
    EXPECT_EQ(phonalis::mergeStates(converted).toBytes(), expected);
    std::vector<MeterState> reversed(converted.rbegin(), converted.rend());
    EXPECT_EQ(phonalis::mergeStates(reversed).toBytes(), expected);
}

}  // namespace
