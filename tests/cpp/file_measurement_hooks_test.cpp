// measureAudioFile's hooks (decoding ahead on a thread, the opened and
// measured callbacks, the stop flag) and the reader's roles from a WAV
// channel mask.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/file_measurement.hpp"
#include "support/signals.hpp"
#include "support/wave_files.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the system's temporary directory. SetUp creates it
// before the test body, and TearDown removes it with whatever the test wrote, also after a failed
// assertion.
class FileMeasurementHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart, and the test's name
        // separates tests within one process.
        folder_ = fs::temp_directory_path() /
                  ("phonalis-file-hooks-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A float WAV file.
    std::string write(const std::string& name, const std::vector<float>& samples, int channels) {
        const std::string path = (folder_ / name).string();
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        // sf_writef_float counts frames, not samples: 6 samples in 2 channels are 3 frames. The
        // vector's size should therefore be a multiple of `channels`, since the division drops a
        // remainder.
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
        sf_close(file);
        return path;
    }

    // A WAVE_FORMAT_EXTENSIBLE file of 16-bit silence with the channel mask `mask`.
    std::string writeMasked(const std::string& name, int channels, std::uint32_t mask, std::uint32_t frames = 4800) {
        const std::string path = (folder_ / name).string();
        const std::vector<short> silence(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
        EXPECT_TRUE(test::writeBytes(path, test::waveExtensible(silence, channels, mask)));
        return path;
    }

    fs::path folder_;
};

// Measures one file twice, first without hooks as the reference, then with the decoder running
// ahead. Moving the decoding to a thread may not change a single figure.
TEST_F(FileMeasurementHooksTest, DecodingAheadGivesTheSameFiguresAndReportsEveryBlock) {
    const std::size_t frames = 48000 * 4 + 777;  // a dozen blocks and a partial one
    const std::string path = write("noise.wav", test::noise(frames, 3, 0.3f, 9), 3);
    ProgrammeOptions options;
    options.curves = true;
    const FileMeasurement plain = measureAudioFile(path, options);

    int opened = 0;
    std::uint64_t measured = 0;
    FileMeasurementHooks hooks;
    hooks.decodeAhead = true;
    hooks.opened = [&](const AudioReader& reader) {
        ++opened;
        EXPECT_EQ(reader.channels(), 3);
        // Nothing may have been measured yet: the opened callback has to come before the first
        // block, which is what lets it refuse a file.
        EXPECT_EQ(measured, 0u);
    };
    // Adding up `n` pins its meaning to the frames of one block. A running total would make the
    // sum exceed 192777 frames as soon as there were two blocks.
    hooks.measured = [&](std::uint64_t n) { measured += n; };
    const FileMeasurement ahead = measureAudioFile(path, options, hooks);

    EXPECT_EQ(opened, 1);
    EXPECT_EQ(measured, frames);
    // The fields come from the table of member pointers, so a field added there is compared here
    // without touching this test.
    for (const ProgrammeField& field : programmeFields()) {
        EXPECT_TRUE(test::sameBits(ahead.result.*field.value, plain.result.*field.value)) << field.key;
    }
    // An ASSERT, because the next two lines dereference both curves.
    ASSERT_TRUE(ahead.result.curves && plain.result.curves);
    EXPECT_EQ(ahead.result.curves->momentary, plain.result.curves->momentary);
    EXPECT_EQ(ahead.result.curves->shortterm, plain.result.curves->shortterm);
}

// Covers the two ways a caller can end a measurement early, each with decoding in line and on a
// thread.
TEST_F(FileMeasurementHooksTest, OpenedMayRefuseAndStopEndsTheDecoder) {
    const std::string path = write("noise.wav", test::noise(48000 * 3, 2, 0.3f, 10), 2);
    for (const bool ahead : {false, true}) {
        std::uint64_t measured = 0;
        FileMeasurementHooks refuse;
        refuse.decodeAhead = ahead;
        // The exception has to reach the caller of measureAudioFile with its type unchanged, on
        // both decoding paths.
        refuse.opened = [](const AudioReader&) { throw std::invalid_argument("not this one"); };
        refuse.measured = [&](std::uint64_t n) { measured += n; };
        EXPECT_THROW(measureAudioFile(path, {}, refuse), std::invalid_argument);
        EXPECT_EQ(measured, 0u);

        // Stopped after the second block: the decoding thread is ended and joined.
        std::atomic<bool> stop{false};
        FileMeasurementHooks stopping;
        stopping.decodeAhead = ahead;
        stopping.stop = &stop;
        int blocks = 0;
        // Reads as stop = ((++blocks) == 2): false after the first block, true after the second. A
        // third block would show as blocks == 3 below.
        stopping.measured = [&](std::uint64_t) { stop = ++blocks == 2; };
        EXPECT_THROW(measureAudioFile(path, {}, stopping), MeasurementStopped);
        EXPECT_EQ(blocks, 2);
    }
}

TEST_F(FileMeasurementHooksTest, ReaderRolesComeFromTheChannelMask) {
    // 7.1 as WAV files carry it (backs BL BR before sides SL SR), 5.1 with
    // back or side surrounds, 7.1.4.
    for (const auto& [mask, channels] : {std::pair{0x63Fu, 8}, {0x3Fu, 6}, {0x60Fu, 6}, {0x2D63Fu, 12}}) {
        // The same file name is overwritten in each round; the reader of the round before is
        // already destroyed by then.
        const AudioReader masked(writeMasked("masked.wav", channels, mask));
        const ChannelLayout expected = ChannelLayout::fromChannelMask(mask, channels);
        EXPECT_EQ(masked.channelMask(), mask);
        EXPECT_EQ(masked.roles(), expected.roles()) << expected.name();
        EXPECT_EQ(masked.labels(), expected.shortNames()) << expected.name();
    }
    // Fewer positions than channels: the others have none and weigh 1.0.
    const AudioReader partial(writeMasked("partial.wav", 4, 0x3));
    EXPECT_EQ(partial.channelMask(), 0u);
    EXPECT_EQ(partial.layout().labels(), (std::vector<std::string>{"M+030", "M-030", "-", "-"}));
    EXPECT_EQ(partial.labels(), (std::vector<std::string>{"L", "R", "-", "-"}));

    // Without a mask: the WAVE default for the count, 7.1 for eight channels.
    const std::vector<float> samples = test::noise(4800, 8, 0.1f, 11);
    const AudioReader plain(write("plain.wav", samples, 8));
    EXPECT_EQ(plain.channelMask(), 0u);
    EXPECT_EQ(plain.roles(), ChannelLayout::named("7.1").roles());
    // The pair at 135 degrees precedes the pair at 90, the order of the 0x63F case above, so files
    // with and without a mask agree.
    EXPECT_EQ(plain.layout().name(), "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090");
}

}  // namespace
}  // namespace phonalis
