/*
 * Lets a test compare two ways of writing and reading the same audio. A float signal is quantised
 * by pcm16 or pcm24, then either written by wav() through libsndfile or wrapped by stream() and
 * encoded by make() through a GStreamer pipeline. measure() and samplesOf() read the resulting
 * path back with the reader that the options from through() select. Files live in a folder of the
 * test's own, created in SetUp and deleted in TearDown.
 */
#pragma once

// A temporary folder, test signals as 16- and 24-bit PCM, the same samples as
// a WAV file (libsndfile) and through GStreamer's encoders and muxers, and
// measurements through either reader.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/file_measurement.hpp"

#include "support/signals.hpp"
#include "support/gstreamer_files.hpp"

namespace phonalis::test {

// Programme-like noise below 15 kHz: white noise through four one-pole
// low-pass filters at 3 kHz (56 dB down at 15 kHz), its level moving between
// -32 and -12 dBFS every 400 ms; the channels share 70 % of their power, as
// a mix's channels do.
inline std::vector<float> programmeNoise(double seconds, long rate, int channels, unsigned seed = 7) {
    const auto frames = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Drawn in full before any channel's own noise, and the channels follow one by one, so a given
    // seed yields the same first channels however many are asked for.
    std::vector<double> common(frames);
    for (double& v : common) {
        v = normal(rng);
    }
    static const double levels[] = {-18.0, -12.0, -24.0, -15.0, -32.0, -20.0, -13.0, -27.0};
    // Pole of a one-pole low-pass at 3 kHz: about 0.675 at 48 kHz.
    const double a = std::exp(-2.0 * pi * 3000.0 / static_cast<double>(rate));
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        // The filter memory carries over from sample to sample and starts at zero for each
        // channel.
        double y[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < frames; ++j) {
            // The weights are square roots so that the powers add up to 0.7 + 0.3 = 1.
            double x = std::sqrt(0.7) * common[j] + std::sqrt(0.3) * normal(rng);
            // Each stage's output is the next one's input; after the loop x holds the fourth
            // stage's.
            for (double& stage : y) {
                stage = (1.0 - a) * x + a * stage;
                x = stage;
            }
            const double y2 = x;
            // Whole 400 ms steps in integer arithmetic: at 48 kHz, frame 19200 gives 192000 /
            // 192000 = 1. Adding c puts each channel one step ahead of the one before, so channel
            // 0 starts at -18 and channel 1 at -12; the pattern repeats after 3.2 s.
            const std::size_t segment = (j * 10 / static_cast<std::size_t>(rate * 4) + static_cast<std::size_t>(c)) % 8;
            const double gain = std::pow(10.0, levels[segment] / 20.0) * 5.0;
            // Clamped short of full scale, so pcm16 and pcm24 never have to clip this signal.
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(std::clamp(y2 * gain, -0.99, 0.99));
        }
    }
    return out;
}

// Two tones, 997 Hz and 3 kHz, at -20 and -26 dBFS in every channel.
inline std::vector<float> tones(double seconds, long rate, int channels) {
    std::vector<float> a = sine(-20.0, seconds, rate, channels, 997.0);
    const std::vector<float> b = sine(-26.0, seconds, rate, channels, 3000.0);
    // The peaks are 0.1 and about 0.05, so the sum stays far from clipping.
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] += b[i];
    }
    return a;
}

// Scales by 32768, so -1.0 maps to -32768 exactly while 1.0 would be 32768 and is clamped to
// 32767.
inline std::vector<short> pcm16(const std::vector<float>& x) {
    std::vector<short> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<short>(std::clamp(std::lrint(x[i] * 32768.0), -32768L, 32767L));
    }
    return out;
}

// The result sits in the low 24 bits of each int, as bytesOf24 expects; wav() shifts it up for
// libsndfile.
inline std::vector<int> pcm24(const std::vector<float>& x) {
    std::vector<int> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<int>(std::clamp(std::lrint(x[i] * 8388608.0), -8388608L, 8388607L));
    }
    return out;
}

// Only channels `keep` of interleaved `x` sound; the others are silent.
inline std::vector<float> onlyChannels(std::vector<float> x, int channels, std::vector<int> keep) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The remainder is the sample's channel: with 6 channels, sample 9 belongs to channel 3.
        // An empty `keep` silences everything.
        if (std::find(keep.begin(), keep.end(), static_cast<int>(i % static_cast<std::size_t>(channels))) ==
            keep.end()) {
            x[i] = 0.0f;
        }
    }
    return x;
}

inline ReaderOptions through(ReaderChoice reader, std::vector<int> tracks = {}) {
    ReaderOptions options;
    options.reader = reader;
    options.tracks = std::move(tracks);
    return options;
}

class GStreamerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterised tests have slashes in their names, which would otherwise become nested
        // folders.
        std::replace(name.begin(), name.end(), '/', '-');
        // The process id keeps test processes running at the same time out of each other's files.
        folder_ = std::filesystem::temp_directory_path() /
                  ("phonalis-gstreamer-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A WAV file of 16-bit (or, with `bits24`, 24-bit) samples.
    std::string wav(const std::string& name, const std::vector<float>& x, int channels, int rate, bool bits24 = false) {
        const std::string p = path(name);
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = rate;
        info.format = SF_FORMAT_WAV | (bits24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        const auto frames = static_cast<sf_count_t>(x.size() / static_cast<std::size_t>(channels));
        if (bits24) {
            std::vector<int> v = pcm24(x);
            // libsndfile takes int samples at full 32-bit scale, so the 24-bit value moves to the
            // top bytes. The extremes fit: -8388608 x 256 is exactly the smallest int.
            for (int& s : v) {
                s *= 256;
            }
            sf_writef_int(file, v.data(), frames);
        } else {
            const std::vector<short> v = pcm16(x);
            sf_writef_short(file, v.data(), frames);
        }
        // Closing completes the file, so it has to happen before the path is handed to a reader.
        sf_close(file);
        return p;
    }

    static RawStream stream(const std::vector<float>& x, int channels, int rate, bool bits24 = false,
                            std::uint64_t mask = 0, std::size_t framesPerBuffer = 1024) {
        RawStream s;
        // Stereo without a mask gets 0x3, front left and right. Other channel counts pass their
        // mask on unchanged, and 0 then means caps without one.
        s.caps = rawCaps(bits24 ? "S24LE" : "S16LE", rate, channels, mask != 0 || channels != 2 ? mask : 0x3);
        s.bytes = bits24 ? bytesOf24(pcm24(x)) : bytesOf(pcm16(x));
        s.rate = rate;
        s.bytesPerFrame = static_cast<std::size_t>(channels) * (bits24 ? 3 : 2);
        s.framesPerBuffer = framesPerBuffer;
        return s;
    }

    // Runs `launch`, in which OUT stands for the file's path, on `streams`.
    std::string make(const std::string& name, std::string launch, const std::vector<RawStream>& streams) {
        const std::string p = path(name);
        // Only the first OUT is replaced, and a launch text without it makes replace throw
        // std::out_of_range. The quotes keep a path with spaces in one piece for the launch
        // parser.
        const std::size_t at = launch.find("OUT");
        launch.replace(at, 3, "\"" + p + "\"");
        runPipeline(launch, streams);
        return p;
    }

    static ProgrammeResult measure(const std::string& file, ReaderOptions reader, std::vector<Channel> roles = {}) {
        ProgrammeOptions options;
        options.roles = std::move(roles);
        FileMeasurementHooks hooks;
        hooks.reader = std::move(reader);
        return measureAudioFile(file, std::move(options), hooks).result;
    }

    // Every sample of the file as float, through `reader`.
    static std::vector<float> samplesOf(const std::string& file, ReaderOptions reader) {
        AudioReader r(file, reader);
        std::vector<float> out;
        SampleBlock block;
        // A read of 0 frames ends the loop.
        while (const std::uint64_t n = r.read(block, 4096)) {
            // Throws std::bad_variant_access if the reader delivers anything but float samples.
            const auto& v = std::get<std::vector<float>>(block.samples);
            // Takes just the n frames reported, whatever the size of the block's vector.
            out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n * r.channels()));
        }
        return out;
    }

    std::filesystem::path folder_;
};

}  // namespace phonalis::test
