/*
 * Checks how a loudness result becomes tags: first the field names, texts and integers for each
 * format, then the planning and writing on real files. The file tests share one path: `tone`
 * writes a file into the fixture's scratch folder, measureAudioFile gives its result, and planTags
 * or writeTags takes the two together. A plan carries a refusal as text in its error, where
 * writeTags throws; after a write, done or cancelled, the audio must be the same and the folder
 * must hold one entry.
 */
#include "phonalis/tags.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "phonalis/audio_digest.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/file_transaction.hpp"

#include "support/scratch_folder.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

class TagsTest : public test::ScratchFolderTest {
protected:
    // Two seconds of a 1 kHz stereo tone at `amplitude`, in libsndfile format `format`.
    std::string tone(const std::string& name, int format, double amplitude = 0.25) const {
        const std::string path = (folder_ / name).string();
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        // 96000 frames at 48 kHz make the two seconds, with two interleaved samples for each
        // frame. That is well over the 400 ms under which there would be nothing to tag.
        std::vector<float> samples(2 * 96000);
        for (std::size_t j = 0; j < samples.size() / 2; ++j) {
            samples[2 * j] = samples[2 * j + 1] =
                static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * 1000.0 * j / 48000.0));
        }
        sf_writef_float(f, samples.data(), 96000);
        sf_close(f);
        return path;
    }
};

TEST(LoudnessTags, ReplayGainTextsAndR128Integers) {
    ProgrammeResult track;
    track.integratedLufs = -11.46;
    track.truePeakDbtp = -0.1;
    track.tooShort = false;
    ProgrammeResult album = track;
    album.integratedLufs = -24.0;
    const TagFields fields = loudnessTags(TagFormat::Flac, track, &album);
    ASSERT_EQ(fields.size(), 4u);
    // The gain leads to -18 LUFS: -18 - (-11.46) = -6.54 dB.
    EXPECT_EQ(fields[0], std::make_pair(std::string("REPLAYGAIN_TRACK_GAIN"), std::string("-6.54 dB")));
    // The peak is linear, not in decibels: 10^(-0.1 / 20) = 0.988553.
    EXPECT_EQ(fields[1], std::make_pair(std::string("REPLAYGAIN_TRACK_PEAK"), std::string("0.988553")));
    // The album at -24 LUFS gives -18 + 24 = 6.00 dB.
    EXPECT_EQ(fields[2].second, "6.00 dB");
    EXPECT_EQ(loudnessTags(TagFormat::Mp4, track)[0].first, "----:com.apple.iTunes:replaygain_track_gain");
    const TagFields opus = loudnessTags(TagFormat::Opus, track, &album);
    // Opus gets the two gains without peaks, and they lead to -23 LUFS, not -18. The track's
    // -11.54 dB in steps of 1/256 dB is -2954.24, so the text is -2954.
    ASSERT_EQ(opus.size(), 2u);
    EXPECT_EQ(opus[0], std::make_pair(std::string("R128_TRACK_GAIN"), std::to_string(q78(-23.0 + 11.46))));
    EXPECT_EQ(q78(0.5 / 256.0), 1);    // ties away from zero
    EXPECT_EQ(q78(-0.5 / 256.0), -1);
    // 200 * 256 = 51200 does not fit a signed 16-bit integer, so the value stops at the largest
    // one.
    EXPECT_EQ(q78(200.0), 32767);
    track.tooShort = true;
    EXPECT_TRUE(loudnessTags(TagFormat::Flac, track).empty());
}

TEST_F(TagsTest, WritesCheckedTagsAndKeepsTheAudio) {
    const std::string path = tone("take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const AudioDigest before = digestAudioFile(path);
    const FileMeasurement measured = measureAudioFile(path);
    TagOptions options;
    options.dryRun = true;
    // The dry run comes first, on the untouched file, so that its plan can be compared with the
    // one that the real write carries out.
    const TagResult dry = writeTags(path, measured.result, nullptr, options);
    EXPECT_FALSE(dry.written);
    EXPECT_EQ(dry.plan.format, TagFormat::Flac);
    options.dryRun = false;
    const TagResult result = writeTags(path, measured.result, nullptr, options);
    EXPECT_TRUE(result.written);
    EXPECT_EQ(result.plan.fields, dry.plan.fields);
    EXPECT_EQ(result.plan.fields, loudnessTags(TagFormat::Flac, measured.result));
    // The digest is compared, not the file's bytes, which the new tags change.
    EXPECT_TRUE(digestAudioFile(path) == before);
    EXPECT_EQ(entries(), 1u);  // no temporary left
}

TEST_F(TagsTest, RefusesWhatCannotBeTaggedAndWritesNothing) {
    const std::string au = tone("take.au", SF_FORMAT_AU | SF_FORMAT_PCM_16);
    const FileMeasurement measured = measureAudioFile(au);
    const TagPlan plan = planTags(au, measured.result, nullptr, {});
    EXPECT_FALSE(plan.writable());
    EXPECT_NE(plan.error.find("tags cannot be written to this format"), std::string::npos) << plan.error;
    EXPECT_THROW(writeTags(au, measured.result, nullptr, {}), std::runtime_error);

    const std::string wav = tone("take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    TagOptions second;
    // The measurement is said to be of track 2, and the plan refuses to put its loudness on the
    // file.
    second.reader.tracks = {2};
    EXPECT_NE(planTags(wav, measured.result, nullptr, second).error.find("track 2 was measured"), std::string::npos);
    // A second name for the same file. Replacing the file under one name would leave the other
    // name on the old data.
    fs::create_hard_link(wav, folder_ / "link.wav");
    const TagPlan linked = planTags(wav, measured.result, nullptr, {});
    EXPECT_TRUE(linked.separatesLinks);
    EXPECT_EQ(linked.error, "it has 2 hard links, which replacing it would separate");

    ProgrammeResult silence = measured.result;
    // Minus infinity stands for silence, for which no finite gain exists. The plan explains this
    // in its note.
    silence.integratedLufs = -HUGE_VAL;
    EXPECT_EQ(planTags(wav, silence, nullptr, {}).note, "nothing to tag: silence or under 400 ms");
}

TEST_F(TagsTest, ACancelledWriteIsUndone) {
    const std::string path = tone("take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const std::string bytes = contents(path);
    const FileMeasurement measured = measureAudioFile(path);
    // Set before the write begins, so the outcome does not depend on timing. The options hold only
    // a pointer, so the flag must outlive the call.
    const std::atomic<bool> cancel{true};
    TagOptions options;
    options.cancel = &cancel;
    EXPECT_THROW(writeTags(path, measured.result, nullptr, options), WriteCancelled);
    EXPECT_EQ(contents(path), bytes);
    EXPECT_EQ(entries(), 1u);
    // A measurement of other audio is caught by the check of the frames.
    ProgrammeResult other = measured.result;
    other.frames += 1;
    EXPECT_THROW(writeTags(path, other, nullptr, {}), std::runtime_error);
    EXPECT_EQ(contents(path), bytes);
}

}  // namespace
}  // namespace phonalis
