/*
 * Writes a programme to a scratch folder, has writeNormalisedCopy make a levelled copy of it, and
 * measures that copy again from disk. The reported figures must match the second measurement bit
 * for bit, so they have to describe the file as written and not a prediction. One test uses gain
 * alone, which the ceiling stops short of the target, and one adds the limiter, which gets there.
 * The last covers cancellation and rejected arguments.
 */
#include "phonalis/normalised_copy.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "phonalis/file_measurement.hpp"
#include "phonalis/file_transaction.hpp"

#include "support/scratch_folder.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

class NormalisedCopyTest : public test::ScratchFolderTest {
protected:
    // Four seconds of stereo in `format`: a quiet 440 Hz tone with a sharp
    // click every half second that puts its true peak far above its loudness.
    std::string programme(const std::string& name, int format) const {
        const std::string path = (folder_ / name).string();
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        std::vector<double> samples(2 * 192000);
        for (std::size_t j = 0; j < samples.size() / 2; ++j) {
            // The click lasts 48 samples (1 ms) and starts at 0.5, where the tone crosses zero; it
            // falls by a factor of e every 8 samples, so it adds peak but little loudness.
            const double click = j % 24000 < 48 ? 0.5 * std::exp(-static_cast<double>(j % 24000) / 8.0) : 0.0;
            const double tone = 0.05 * std::sin(2.0 * 3.141592653589793 * 440.0 * j / 48000.0);
            samples[2 * j] = samples[2 * j + 1] = tone + click;
        }
        sf_writef_double(f, samples.data(), 192000);
        sf_close(f);
        return path;
    }
    std::string out(const std::string& name) const { return path(name); }
};

TEST_F(NormalisedCopyTest, GainAloneStopsAtTheCeiling) {
    const std::string input = programme("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const FileMeasurement measured = measureAudioFile(input);
    CopyOptions o;
    o.targetLufs = -20.0;
    // The options hold only a pointer, so the measurement must outlive the call.
    o.measured = &measured.result;
    const NormalisedCopy copy = writeNormalisedCopy(input, out("copy.wav"), o);
    EXPECT_TRUE(copy.limited);
    EXPECT_TRUE(copy.decodedAgain);
    EXPECT_FALSE(copy.limiter);
    EXPECT_LT(copy.gainDb, copy.wantedDb);
    const FileMeasurement again = measureAudioFile(out("copy.wav"));
    EXPECT_EQ(again.result.integratedLufs, copy.loudness.integratedLufs);
    EXPECT_LE(again.result.truePeakDbtp, -1.0);
    // The two bounds show that the gain went right up to the ceiling, within 0.05 dB, and the next
    // line that this left the loudness over 0.5 LU short of the target.
    EXPECT_GT(again.result.truePeakDbtp, -1.05);
    EXPECT_LT(again.result.integratedLufs, -20.5);
    EXPECT_EQ(again.result.frames, measured.result.frames);
}

TEST_F(NormalisedCopyTest, TheLimiterReachesTheTargetUnderTheCeiling) {
    const std::string input = programme("in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    CopyOptions o;  // measured by the call itself
    o.targetLufs = -20.0;
    o.limiter = true;
    o.maxReductionDb = 20.0;
    const NormalisedCopy copy = writeNormalisedCopy(input, out("copy.flac"), o);
    EXPECT_TRUE(copy.limiter);
    EXPECT_GE(copy.passes, 1);
    EXPECT_GT(copy.limiterStatistics.maxReductionDb, 1.0);
    EXPECT_NEAR(copy.loudness.integratedLufs, -20.0, 0.1);
    EXPECT_LE(copy.loudness.truePeakDbtp, -1.0);
    const FileMeasurement again = measureAudioFile(out("copy.flac"));
    EXPECT_EQ(again.result.truePeakDbtp, copy.loudness.truePeakDbtp);

    // Allows half the reduction the first run needed, so the same input and target must now be
    // refused, with no output file left behind.
    o.maxReductionDb = copy.limiterStatistics.maxReductionDb / 2.0;
    EXPECT_THROW(writeNormalisedCopy(input, out("refused.flac"), o), LimitingRefused);
    EXPECT_FALSE(fs::exists(out("refused.flac")));
}

TEST_F(NormalisedCopyTest, ACancelledCopyLeavesNothing) {
    const std::string input = programme("in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const FileMeasurement measured = measureAudioFile(input);
    const std::atomic<bool> cancel{true};
    CopyOptions o;
    o.measured = &measured.result;
    o.cancel = &cancel;
    EXPECT_THROW(writeNormalisedCopy(input, out("copy.wav"), o), WriteCancelled);
    // The input is the one entry left: neither the copy nor a temporary file remains.
    EXPECT_EQ(entries(), 1u);
    // Cleared so that the calls below fail for their own arguments and not through cancellation.
    o.cancel = nullptr;
    // The output name now leads back to the input, so writing through it would overwrite the
    // source.
    fs::create_symlink(input, out("link.wav"));
    EXPECT_THROW(writeNormalisedCopy(input, out("link.wav"), o), std::invalid_argument);
    o.ceilingDbtp = 0.5;
    EXPECT_THROW(writeNormalisedCopy(input, out("copy.wav"), o), std::invalid_argument);
}

}  // namespace
}  // namespace phonalis
