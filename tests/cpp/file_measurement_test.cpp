/*
 * Writes short audio files with libsndfile and checks what measureAudioFile and AudioReader make
 * of them. An intact file has to give exactly the figures of a ProgrammeMeter fed the same frames,
 * and input that cannot be measured has to raise the exception meant for its case. The header
 * tests first write a valid file, close it, and then change its length or size fields on disk, so
 * the damage is known to the byte. Each test works in a folder of its own that is removed
 * afterwards.
 */
#include "phonalis/file_measurement.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/signals.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

// SetUp and TearDown bracket each test with a fresh folder, so files left by one test cannot be
// read by another.
class FileMeasurementTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("phonalis-file-measurement-" + std::to_string(getpid()) +
                   "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Writes interleaved float samples as a WAV file of `format`'s encoding.
    std::string write(const std::string& name, const std::vector<float>& samples, int channels, int rate,
                      int format) {
        const std::string path = (folder_ / name).string();
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = rate;
        // Callers pass only the encoding, such as SF_FORMAT_PCM_16; the WAV container is added
        // here. Tests of other containers therefore open their files themselves.
        info.format = SF_FORMAT_WAV | format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
        sf_close(file);
        return path;
    }

    fs::path folder_;
};

// The comparison is exact, with no tolerance, so both paths have to receive identical samples. The
// input is first rounded to 16-bit steps to make that possible.
TEST_F(FileMeasurementTest, EqualsTheProgrammeMeterFedTheSameFrames) {
    std::vector<float> samples = test::noise(48000 * 5 + 1234, 2, 0.4f, 3);
    for (float& s : samples) {
        // A sample of 0.4 becomes 13107 / 32768. Dividing by a power of two is exact in float, so
        // multiplying by 32768 below gives 13107 back.
        s = std::round(s * 32767.0f) / 32768.0f;  // exactly what 16-bit PCM holds
    }
    const std::string path = write("pcm.wav", samples, 2, 48000, SF_FORMAT_PCM_16);
    const FileMeasurement file = measureAudioFile(path);

    std::vector<short> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        pcm[i] = static_cast<short>(std::lround(samples[i] * 32768.0f));
    }
    ProgrammeMeter direct(2, 48000L);
    // The meter is told frames, not samples, hence the halved size for two interleaved channels.
    direct.addFrames(FrameData(static_cast<const short*>(pcm.data())), samples.size() / 2);
    const ProgrammeResult expected = direct.finish();
    for (const ProgrammeField& field : programmeFields()) {
        // Plain equality also means that a NaN in any floating-point field would fail, since NaN
        // is unequal to itself.
        EXPECT_EQ(file.result.*field.value, expected.*field.value) << field.key;
    }
    EXPECT_EQ(file.result.frames, samples.size() / 2);
    EXPECT_EQ(file.labels, (std::vector<std::string>{"L", "R"}));
    EXPECT_TRUE(file.programme.finished());
    EXPECT_FALSE(file.container.empty());
}

TEST_F(FileMeasurementTest, NamesTheFirstNonFiniteSample) {
    std::vector<float> samples = test::noise(48000, 2, 0.2f, 4);
    // Index 2 * 24000 + 1 is the second channel of frame 24000, which at 48000 Hz lies at 0.500 s.
    // The message names the frame and time, not the channel.
    samples[2 * 24000 + 1] = std::numeric_limits<float>::quiet_NaN();
    const std::string path = write("nan.wav", samples, 2, 48000, SF_FORMAT_FLOAT);
    try {
        measureAudioFile(path);
        // Reached only if nothing was thrown. An exception of another type passes the handler and
        // fails the test as well.
        FAIL() << "no error";
    } catch (const NonFiniteSampleError& e) {
        EXPECT_STREQ(e.what(), "NaN or infinite sample at 0.500 s (frame 24000)");
    }
}

TEST_F(FileMeasurementTest, ReportsWhatCannotBeMeasured) {
    // A rate of 3000 Hz can be written and opened, but the measurement refuses it with
    // std::invalid_argument, while a missing file gives AudioFileError.
    const std::string slow = write("slow.wav", test::noise(6000, 1, 0.2f, 5), 1, 3000, SF_FORMAT_PCM_16);
    const std::string stereo = write("stereo.wav", test::noise(48000, 2, 0.2f, 6), 2, 48000, SF_FORMAT_PCM_16);
    EXPECT_THROW(measureAudioFile((folder_ / "missing.wav").string()), AudioFileError);
    EXPECT_THROW(measureAudioFile(slow), std::invalid_argument);
    ProgrammeOptions sixRoles;
    // Six roles against a stereo file: the counts have to match, and the message gives both.
    sixRoles.roles.assign(6, Channel::Left);
    try {
        measureAudioFile(stereo, sixRoles);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the layout gives 6 channels, the file has 2");
    }
    // The flag is already set when the call starts, so the measurement has to end by exception and
    // not with a result.
    const std::atomic<bool> stop{true};
    EXPECT_THROW(measureAudioFile(stereo, {}, &stop), MeasurementStopped);
}

}  // namespace
}  // namespace phonalis

namespace phonalis {
namespace {

// Each container the reader parses itself, intact and damaged: what the
// header check says and what the measurement makes of it.
TEST_F(FileMeasurementTest, HeadersThatDoNotDescribeTheFileAreNamed) {
    struct Container {
        const char* name;
        int format;
    };
    const Container containers[] = {{"wav", SF_FORMAT_WAV}, {"wavex", SF_FORMAT_WAVEX}, {"rf64", SF_FORMAT_RF64},
                                    {"w64", SF_FORMAT_W64}, {"aiff", SF_FORMAT_AIFF}};
    const std::vector<float> samples = test::noise(48000, 2, 0.3f, 5);
    for (const Container& c : containers) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder_ / (std::string("a.") + c.name)).string();
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        // `c.format` carries the container, and the encoding is added to it; the fixture's write
        // would force WAV.
        info.format = c.format | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_float(file, samples.data(), 48000);
        sf_close(file);
        EXPECT_EQ(AudioReader(path).headerProblem(), "");
        EXPECT_EQ(measureAudioFile(path).result.frames, 48000u);

        // Cut by a tenth: the header promises more than the file holds.
        const auto size = fs::file_size(path);
        // The data take 48000 * 2 * 2 = 192000 bytes, so a tenth of the file is roughly 4800
        // frames, far more than padding could explain.
        fs::resize_file(path, size - size / 10);
        const AudioReader cut(path);
        EXPECT_NE(cut.headerProblem(), "");
        // The promise is read from the header, so it stays at 48000 although the data are gone.
        EXPECT_EQ(cut.promisedFrames(), 48000u);
        try {
            (void)measureAudioFile(path);
            // ADD_FAILURE lets the loop go on to the remaining containers, where FAIL would leave
            // the test.
            ADD_FAILURE() << "a truncated file was measured";
        } catch (const TruncatedAudioError& e) {
            // rfind with position 0 tests for a prefix. The rest of the message is left open
            // because it may differ between containers.
            EXPECT_EQ(std::string(e.what()).rfind("truncated: the header promises 48000 frames, ", 0), 0u)
                << e.what();
        }
        // Longer than the header says: the outer size is not the file's.
        fs::resize_file(path, size + 16);
        EXPECT_NE(AudioReader(path).headerProblem(), "");
    }
}

TEST_F(FileMeasurementTest, StreamedWavSizesAreMeasuredButNotTrusted) {
    const std::string path = write("streamed.wav", test::noise(48000, 2, 0.3f, 6), 2, 48000, SF_FORMAT_PCM_16);
    // "r+b" opens for writing without emptying the file, so only the bytes written below change.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    const unsigned char streamed[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The RIFF size follows the four letters "RIFF".
    std::fseek(f, 4, SEEK_SET);
    std::fwrite(streamed, 1, 4, f);
    // 12 bytes of RIFF header, 24 of fmt chunk and the four letters "data" put this field at
    // offset 40.
    std::fseek(f, 40, SEEK_SET);  // the data chunk's size
    std::fwrite(streamed, 1, 4, f);
    std::fclose(f);
    EXPECT_EQ(AudioReader(path).headerProblem(), "its sizes are those of a stream (0xFFFFFFFF), not of this file");
    // Unlike a truncated file, this one is measured although headerProblem is not empty, and all
    // the frames actually present count.
    EXPECT_EQ(measureAudioFile(path).result.frames, 48000u);
}

}  // namespace
}  // namespace phonalis
