// The GStreamer reader on files made by GStreamer's own encoders and muxers,
// against the same samples as WAV files read through libsndfile.

#ifdef PHONALIS_TEST_GSTREAMER

#include "phonalis/audio_digest.hpp"
#include "phonalis/audio_reader.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/file_measurement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support/signals.hpp"
#include "support/gstreamer_fixture.hpp"

namespace phonalis {
namespace {

using test::GStreamerFiles;
using test::through;

// The common sample rate: 6 seconds are 288000 frames, and the 1920-frame buffers for MXF are
// 48000 / 25.
constexpr long rate = 48000;

// For files whose samples must be identical: the figures get no tolerance, so a single differing
// sample or a lost frame may show. The lossy tests compare with EXPECT_NEAR instead.
void expectSameFigures(const ProgrammeResult& a, const ProgrammeResult& b) {
    EXPECT_TRUE(test::sameBits(a.integratedLufs, b.integratedLufs)) << a.integratedLufs << " " << b.integratedLufs;
    EXPECT_TRUE(test::sameBits(a.loudnessRangeLu, b.loudnessRangeLu));
    EXPECT_TRUE(test::sameBits(a.maxMomentaryLufs, b.maxMomentaryLufs));
    EXPECT_TRUE(test::sameBits(a.maxShorttermLufs, b.maxShorttermLufs));
    EXPECT_TRUE(test::sameBits(a.truePeakDbtp, b.truePeakDbtp));
    EXPECT_EQ(a.frames, b.frames);
}

// PCM and FLAC: every sample arrives as the integer the file holds, scaled
// by 2^-15 or 2^-23, so the figures equal those of the WAV to the last bit.
struct LosslessCase {
    const char* name;
    // The elements the pipeline needs beyond the common ones; the test is skipped where one of
    // them is not installed.
    std::vector<const char*> elements;
    const char* launch;  // appsrc src0 carries the PCM
    const char* extension;
    // Picks the depth of the stream, of the reference WAV and of the expected integers together,
    // so the three cannot drift apart.
    bool bits24;
    std::size_t framesPerBuffer;  // an MXF edit unit (1/25 s) for mxfmux
};

// GStreamerFiles is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class GStreamerLossless : public GStreamerFiles, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(GStreamerLossless, ArriveBitExact) {
    const LosslessCase& c = GetParam();
    for (const char* element : c.elements) {
        PHONALIS_SKIP_WITHOUT(element);
    }
    // 6 seconds in two channels: 6 x 48000 x 2 = 576000 interleaved samples.
    const std::vector<float> signal = test::programmeNoise(6.0, rate, 2);
    const std::string reference = wav("reference.wav", signal, 2, rate, c.bits24);
    const std::string file = make(std::string("pcm") + c.extension, c.launch,
                                  {stream(signal, 2, rate, c.bits24, 0, c.framesPerBuffer)});

    const std::vector<float> samples = samplesOf(file, through(ReaderChoice::GStreamer));
    // A fatal check, because the loop below uses one index for the decoded and the expected
    // samples and relies on equal lengths.
    ASSERT_EQ(samples.size(), signal.size());
    // A float has 24 significant bits, so every 16- or 24-bit integer times a power of two is held
    // exactly. For example, 16-bit 16384 x 2^-15 gives 0.5 with no rounding, which is why the
    // comparison below can be for equality.
    const double scale = c.bits24 ? 0x1p-23 : 0x1p-15;
    const std::vector<int> expected24 = test::pcm24(signal);
    const std::vector<short> expected16 = test::pcm16(signal);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double want = (c.bits24 ? expected24[i] : expected16[i]) * scale;
        // Fatal at the first mismatch: one wrong sample usually means many, and a shifted stream
        // would otherwise print hundreds of thousands of failures.
        ASSERT_EQ(static_cast<double>(samples[i]), want) << "sample " << i;
    }
    // The samples were checked above; this measures the file from its start again and compares the
    // result with the WAV of the same depth, so the path from reader to figures is covered too.
    expectSameFigures(measure(file, through(ReaderChoice::GStreamer)), measure(reference, through(ReaderChoice::Libsndfile)));
}

// The WAV case is a file libsndfile could read itself; it goes through GStreamer only because the
// test asks for that reader by name. The first field becomes the test's name, so it has to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Containers, GStreamerLossless,
    ::testing::Values(LosslessCase{"Mov16", {"qtmux"}, "appsrc name=src0 ! qtmux ! filesink location=OUT", ".mov", false, 1024},
                      LosslessCase{"Mov24", {"qtmux"}, "appsrc name=src0 ! qtmux ! filesink location=OUT", ".mov", true, 1024},
                      LosslessCase{"Mxf16", {"mxfmux"}, "appsrc name=src0 ! mxfmux ! filesink location=OUT", ".mxf", false, 1920},
                      LosslessCase{"Mxf24", {"mxfmux"}, "appsrc name=src0 ! mxfmux ! filesink location=OUT", ".mxf", true, 1920},
                      LosslessCase{"FlacInMatroska", {"flacenc", "matroskamux"},
                                   "appsrc name=src0 ! flacenc ! matroskamux ! filesink location=OUT", ".mkv", false, 1024},
                      LosslessCase{"WavThroughGStreamer", {"wavenc"}, "appsrc name=src0 ! wavenc ! filesink location=OUT",
                                   ".wav", true, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// Lossy codecs: within 0.1 LU of the WAV of the same 16-bit signal, read
// through Auto (libsndfile refuses these files, GStreamer reads them).
struct LossyCase {
    const char* name;
    std::vector<const char*> elements;
    const char* launch;
    const char* extension;
    // Bounds the integrated loudness only, in LU; the loudness range has a fixed bound of 0.2 in
    // the test. Cases that leave it out get 0.1.
    double tolerance = 0.1;
};

class GStreamerLossy : public GStreamerFiles, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(GStreamerLossy, WithinATenthOfALoudnessUnit) {
    const LossyCase& c = GetParam();
    for (const char* element : c.elements) {
        PHONALIS_SKIP_WITHOUT(element);
    }
    // Steady tones and noise load a codec differently, so each container is tried with both. The
    // signal's name goes into the file names, which keeps the second round from writing over the
    // files of the first.
    const std::vector<std::pair<const char*, std::vector<float>>> signals{
        {"tones", test::tones(10.0, rate, 2)}, {"noise", test::programmeNoise(10.0, rate, 2)}};
    for (const auto& [signalName, signal] : signals) {
        SCOPED_TRACE(signalName);
        const std::string reference = wav(std::string(signalName) + ".wav", signal, 2, rate);
        const std::string file = make(std::string(signalName) + c.extension, c.launch, {stream(signal, 2, rate)});
        // Default options let the reader be chosen, so the next check proves that the choice falls
        // to GStreamer without being asked for.
        AudioReader reader(file, ReaderOptions{});
        EXPECT_EQ(reader.reader(), ReaderChoice::GStreamer);
        EXPECT_EQ(reader.sampleRate(), rate);
        EXPECT_EQ(reader.channels(), 2);
        // Measured with the same default options as the open above, while the reference is pinned
        // to libsndfile, so the two figures come from independent readers.
        const ProgrammeResult got = measure(file, ReaderOptions{});
        const ProgrammeResult want = measure(reference, through(ReaderChoice::Libsndfile));
        EXPECT_NEAR(got.integratedLufs, want.integratedLufs, c.tolerance);
        EXPECT_NEAR(got.loudnessRangeLu, want.loudnessRangeLu, 0.2);
    }
}

// The video of the MP4 case lasts 50 / 5 = 10 seconds, as long as the sound, and shows that an
// audio track is found beside a picture track. The ADTS case has no container: the caps filter
// makes the encoder write a bare stream. vorbisenc takes floating-point samples only, so
// audioconvert stands between it and the 16-bit source.
INSTANTIATE_TEST_SUITE_P(
    Codecs, GStreamerLossy,
    ::testing::Values(
        LossyCase{"AacInM4a", {"voaacenc", "mp4mux"}, "appsrc name=src0 ! voaacenc ! mp4mux ! filesink location=OUT", ".m4a"},
        LossyCase{"AacInMp4WithVideo",
                  {"voaacenc", "mp4mux", "x264enc", "videotestsrc"},
                  "videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=5/1 ! x264enc ! mux. "
                  "appsrc name=src0 ! voaacenc ! mux. mp4mux name=mux ! filesink location=OUT",
                  ".mp4"},
        LossyCase{"AacInAdts", {"voaacenc"}, "appsrc name=src0 ! voaacenc ! audio/mpeg,stream-format=adts ! filesink location=OUT",
                  ".aac"},
        LossyCase{"AacInMpegTs", {"voaacenc", "aacparse", "mpegtsmux"},
                  "appsrc name=src0 ! voaacenc ! aacparse ! mpegtsmux ! filesink location=OUT", ".ts"},
        LossyCase{"OpusInWebm", {"opusenc", "webmmux"}, "appsrc name=src0 ! opusenc ! webmmux ! filesink location=OUT", ".webm"},
        LossyCase{"OpusInMatroska", {"opusenc", "matroskamux"},
                  "appsrc name=src0 ! opusenc ! matroskamux ! filesink location=OUT", ".mka"},
        // libvorbis itself moves this noise by 0.18 LU at quality 0.6 (0.34 at
        // its default), as libsndfile's decoding of the same stream in Ogg
        // shows; VorbisDecodesAsLibsndfileDoes holds the reader to that.
        LossyCase{"VorbisInMatroska", {"vorbisenc", "matroskamux"},
                  "appsrc name=src0 ! audioconvert ! vorbisenc quality=0.6 ! matroskamux ! filesink location=OUT", ".mkv",
                  0.25},
        LossyCase{"VorbisInWebm", {"vorbisenc", "webmmux"},
                  "appsrc name=src0 ! audioconvert ! vorbisenc quality=0.6 ! webmmux ! filesink location=OUT", ".webm",
                  0.25}),
    [](const auto& info) { return std::string(info.param.name); });

// A 5.1 programme sounding only in its surrounds: the roles come from the
// positions in the decoder's caps, so the surrounds weigh 1.41 (+1.5 LU), as
// in the 5.1 WAV, and none is taken for the LFE.
struct SurroundCase {
    const char* name;
    std::vector<const char*> elements;
    const char* launch;
    const char* extension;
};

class GStreamerSurround : public GStreamerFiles, public ::testing::WithParamInterface<SurroundCase> {};

TEST_P(GStreamerSurround, WeighsTheSurroundsByTheirPositions) {
    const SurroundCase& c = GetParam();
    for (const char* element : c.elements) {
        PHONALIS_SKIP_WITHOUT(element);
    }
    // Channels count from 0, so 4 and 5 are the two surrounds and 3, the LFE, is silent along with
    // the fronts. The whole loudness then depends on the weight of these two channels.
    const std::vector<float> signal = test::onlyChannels(test::programmeNoise(10.0, rate, 6), 6, {4, 5});
    const std::string reference = wav("surround.wav", signal, 6, rate);
    // FL FR FC LFE1 RL RR, in WAVE and GStreamer order alike.
    const std::string file = make(std::string("surround") + c.extension, c.launch, {stream(signal, 6, rate, false, 0x3f)});
    const std::vector<Channel> layout51 = ChannelLayout::named("5.1").roles();

    AudioReader reader(file, through(ReaderChoice::GStreamer));
    // Fatal, because a file with another number of channels cannot be measured against the six
    // roles below.
    ASSERT_EQ(reader.channels(), 6);
    EXPECT_EQ(reader.roles(), layout51);
    const ProgrammeResult got = measure(file, through(ReaderChoice::GStreamer));
    // The roles are handed over for the reference, while the file from GStreamer is measured
    // without any: its roles must come from the stream.
    const ProgrammeResult want = measure(reference, through(ReaderChoice::Libsndfile), layout51);
    // Six times Left gives every channel the weight 1, the LFE position included. Against it the
    // surround weight shows as 10 x log10(1.41) = 1.49 LU.
    const ProgrammeResult unweighted =
        measure(reference, through(ReaderChoice::Libsndfile), std::vector<Channel>(6, Channel::Left));
    EXPECT_NEAR(got.integratedLufs, want.integratedLufs, 0.1);
    // Proves that the check above can tell right from wrong roles: surrounds taken for front
    // channels would lower the result by about 1.5 LU, fifteen times the tolerance of 0.1.
    EXPECT_NEAR(want.integratedLufs - unweighted.integratedLufs, 1.5, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, GStreamerSurround,
    // At the bit rates of 5.1 deliveries (opusenc's default of 64 kbit/s
    // for all six channels loses 2 LU of this noise).
    ::testing::Values(SurroundCase{"OpusInMatroska", {"opusenc", "matroskamux"},
                                   "appsrc name=src0 ! opusenc bitrate=384000 ! matroskamux ! filesink location=OUT", ".mka"},
                      // voaacenc encodes at most two channels; fdk-aac is the encoder for 5.1.
                      SurroundCase{"AacInM4a", {"fdkaacenc", "mp4mux"},
                                   "appsrc name=src0 ! fdkaacenc ! mp4mux ! filesink location=OUT", ".m4a"}),
    [](const auto& info) { return std::string(info.param.name); });

class GStreamerReader : public GStreamerFiles {};

// The same Vorbis stream in Ogg, decoded by libvorbis through either reader.
TEST_F(GStreamerReader, VorbisDecodesAsLibsndfileDoes) {
    PHONALIS_SKIP_WITHOUT("vorbisenc", "oggmux");
    // Encoded once and read twice, so the loss in the encoder is the same on both sides and
    // cancels out. That is why the bounds below can be about a millionth of a unit, where the
    // lossy cases above need 0.25 LU.
    const std::string ogg = make("noise.ogg", "appsrc name=src0 ! audioconvert ! vorbisenc ! oggmux ! filesink location=OUT",
                                 {stream(test::programmeNoise(10.0, rate, 2), 2, rate)});
    const ProgrammeResult gst = measure(ogg, through(ReaderChoice::GStreamer));
    const ProgrammeResult sndfile = measure(ogg, through(ReaderChoice::Libsndfile));
    EXPECT_NEAR(gst.integratedLufs, sndfile.integratedLufs, 1e-6);
    EXPECT_NEAR(gst.truePeakDbtp, sndfile.truePeakDbtp, 1e-5);
    // Vorbis decodes in whole blocks and the Ogg stream says where the last one ends; equal counts
    // mean both readers stop at the same frame.
    EXPECT_EQ(gst.frames, sndfile.frames);
}

// An MXF deliverable with one mono track a channel, read as one programme in
// the order the tracks are given.
TEST_F(GStreamerReader, ReadsSixMonoTracksAsOneProgramme) {
    PHONALIS_SKIP_WITHOUT("mxfmux");
    std::vector<float> signal = test::programmeNoise(6.0, rate, 6, 11);
    // Index 3 of each group of six is the LFE, which the loudness leaves out. Being quieter than
    // the rest by 12 dB, it also makes a mix-up of tracks visible: with a louder channel in its
    // place the figures would change.
    for (std::size_t i = 0; i < signal.size(); i += 6) {
        signal[i + 3] *= 0.25f;  // a quiet LFE
    }
    const std::string reference = wav("five-one.wav", signal, 6, rate, true);
    std::vector<test::RawStream> mono;
    // Takes the interleaved signal apart: channel c gets samples c, c + 6, c + 12 and so on, and
    // becomes the stream for source c.
    for (int c = 0; c < 6; ++c) {
        std::vector<float> channel;
        for (std::size_t i = static_cast<std::size_t>(c); i < signal.size(); i += 6) {
            channel.push_back(signal[i]);
        }
        // One channel at 24 bits with a channel mask of 0, in buffers of one edit unit, 1920
        // frames.
        mono.push_back(stream(channel, 1, rate, true, 0, 1920));
    }
    // mxfmux gives the first track of the file to the last of its pads.
    std::string launch = "mxfmux name=mux ! filesink location=OUT";
    // Connects the sources in reverse: pad 0 gets src5 and pad 5 gets src0. As the last pad
    // becomes the first track, track 1 holds channel 0 and track 6 channel 5.
    for (int pad = 0; pad < 6; ++pad) {
        launch += " appsrc name=src" + std::to_string(5 - pad) + " ! mux.bwf_audio_sink_" + std::to_string(pad);
    }
    const std::string file = make("six-tracks.mxf", launch, mono);
    const std::vector<Channel> layout51 = ChannelLayout::named("5.1").roles();

    // Tracks are numbered from 1, and the order of the list is the order of the channels in the
    // blocks.
    AudioReader reader(file, through(ReaderChoice::GStreamer, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reader.channels(), 6);
    EXPECT_EQ(reader.tracks(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Both sides are given the same roles, so the figures can agree to the last bit only if each
    // track lands on its own channel and all six stay aligned frame by frame.
    expectSameFigures(measure(file, through(ReaderChoice::GStreamer, {1, 2, 3, 4, 5, 6}), layout51),
                      measure(reference, through(ReaderChoice::Libsndfile), layout51));

    // Tracks 5 and 2: channel 0 is the fifth track.
    const std::vector<float> pair = samplesOf(file, through(ReaderChoice::GStreamer, {5, 2}));
    const std::vector<int> expected = test::pcm24(signal);
    // Two of the six channels are read, hence a third of the samples: 1728000 / 3 = 576000. Fatal,
    // since the loop below indexes by this size.
    ASSERT_EQ(pair.size(), signal.size() / 3);
    // A spot check of 289 frames out of 288000. The step 997 is not a multiple of the 1920-frame
    // buffer, so the frames looked at fall at different places within the buffers.
    for (std::size_t f = 0; f < pair.size() / 2; f += 997) {
        // Channel 0 is compared with index 4 of the six, the fifth track, and channel 1 with index
        // 1, the second. A reader that sorted the requested tracks would fail here.
        EXPECT_EQ(static_cast<double>(pair[2 * f]), expected[6 * f + 4] * 0x1p-23);
        EXPECT_EQ(static_cast<double>(pair[2 * f + 1]), expected[6 * f + 1] * 0x1p-23);
    }
}

TEST_F(GStreamerReader, RefusesTracksThatAreNotOneProgramme) {
    PHONALIS_SKIP_WITHOUT("flacenc", "matroskamux");
    // Each track differs from the first in one way or none that opening can tell: the second in
    // sample rate, the third only in length, 1.5 seconds against 2.
    const std::string file = make("three.mkv",
                                  "matroskamux name=mux ! filesink location=OUT "
                                  "appsrc name=src0 ! flacenc ! mux.audio_0 appsrc name=src1 ! flacenc ! mux.audio_1 "
                                  "appsrc name=src2 ! flacenc ! mux.audio_2",
                                  {stream(test::tones(2.0, 48000, 1), 1, 48000), stream(test::tones(2.0, 44100, 1), 1, 44100),
                                   stream(test::tones(1.5, 48000, 1), 1, 48000)});
    // These four are refused by the constructor, before a block is read. Track 0 is refused like
    // one past the end, because numbering starts at 1.
    const std::vector<std::pair<std::vector<int>, std::string>> cases{
        {{4}, "track 4 does not exist: the file has 3 audio tracks"},
        {{0}, "track 0 does not exist: the file has 3 audio tracks"},
        {{1, 1}, "track 1 is given twice"},
        {{1, 2}, "tracks 1 and 2 differ in sample rate: 48000 Hz and 44100 Hz"},
    };
    for (const auto& [tracks, message] : cases) {
        try {
            AudioReader reader(file, through(ReaderChoice::GStreamer, tracks));
            ADD_FAILURE() << message;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    try {
        // Tracks 1 and 3 share a sample rate, so the rate check lets them pass and the file is
        // measured, not just opened. Track 3 ends after 1.5 x 48000 = 72000 frames while track 1
        // has 96000; the shorter one must not be filled up with silence or the longer one cut
        // without a word.
        measure(file, through(ReaderChoice::GStreamer, {1, 3}));
        FAIL();
    } catch (const AudioFileError& e) {
        EXPECT_STREQ(e.what(), "tracks 1 and 3 differ in length: track 3 ends at frame 72000, track 1 goes on");
    }
}

TEST_F(GStreamerReader, ChoosesTheReaderByWhatLibsndfileReads) {
    PHONALIS_SKIP_WITHOUT("voaacenc", "mp4mux");
    const std::vector<float> signal = test::tones(2.0, rate, 2);
    const std::string plain = wav("plain.wav", signal, 2, rate);
    const std::string m4a = make("song.m4a", "appsrc name=src0 ! voaacenc ! mp4mux ! filesink location=OUT", {stream(signal, 2, rate)});

    const AudioReader wavAuto(plain, ReaderOptions{});
    EXPECT_EQ(wavAuto.reader(), ReaderChoice::Libsndfile);
    // No track was asked for, yet the reader reports the one it read, so callers need no special
    // case for an empty list.
    EXPECT_EQ(wavAuto.tracks(), std::vector<int>{1});
    const AudioReader wavGStreamer(plain, through(ReaderChoice::GStreamer));
    EXPECT_EQ(wavGStreamer.reader(), ReaderChoice::GStreamer);
    // There is no libsndfile format when GStreamer reads the file, even for a WAV, and 0 stands
    // for that.
    EXPECT_EQ(wavGStreamer.sndfileFormat(), 0);
    const AudioReader song(m4a, ReaderOptions{});
    EXPECT_EQ(song.reader(), ReaderChoice::GStreamer);
    EXPECT_EQ(song.container(), "MP4");
    EXPECT_EQ(song.encoding(), "MPEG-4 AAC");
    EXPECT_EQ(song.width(), AudioReader::Width::Float32);
    EXPECT_EQ(song.labels(), (std::vector<std::string>{"L", "R"}));
    // The encoder works in frames of 1024 samples and may add some at either end, so the length
    // may be off from 96000 by two such frames.
    EXPECT_NEAR(static_cast<double>(song.frames()), 2.0 * rate, 2048.0);

    try {
        AudioReader reader(m4a, through(ReaderChoice::Libsndfile));
        FAIL();
    } catch (const AudioFileError& e) {
        // A reader asked for by name is not replaced by the other one, and the message names only
        // the reader that was tried.
        EXPECT_STREQ(e.what(), "not an audio file libsndfile can read");
    }

    // readerFor answers as the open would, without decoding.
    EXPECT_EQ(readerFor(plain, ReaderOptions{}), ReaderChoice::Libsndfile);
    EXPECT_EQ(readerFor(plain, through(ReaderChoice::GStreamer)), ReaderChoice::GStreamer);
    // A track other than the first sends even a WAV to GStreamer under Auto. The answer says who
    // would be asked, not that the open succeeds: this file has one track only.
    EXPECT_EQ(readerFor(plain, through(ReaderChoice::Auto, {2})), ReaderChoice::GStreamer);
    EXPECT_EQ(readerFor(m4a, ReaderOptions{}), ReaderChoice::GStreamer);
    // The named reader is returned although opening this file with it throws, as shown above.
    EXPECT_EQ(readerFor(m4a, through(ReaderChoice::Libsndfile)), ReaderChoice::Libsndfile);
    // A file that does not exist gives an answer too, not an exception; the failure is left to the
    // open.
    EXPECT_EQ(readerFor(path("missing.m4a"), ReaderOptions{}), ReaderChoice::Libsndfile);

    // The measurement says what read it, and the digest of the file through
    // the same reader is that of the blocks measured.
    FileMeasurementHooks hooks;
    hooks.reader = ReaderOptions{};
    AudioDigest measured;
    // Collects the digest block by block while the file is measured. The lambda holds a reference,
    // so `measured` has to outlive the measurement; the 2 is the number of channels in the block.
    hooks.decoded = [&](const SampleBlock& block) { measured.add(block, 2); };
    const FileMeasurement file = measureAudioFile(m4a, {}, hooks);
    EXPECT_EQ(file.reader, ReaderChoice::GStreamer);
    EXPECT_EQ(file.tracks, std::vector<int>{1});
    EXPECT_EQ(file.container, "MP4");
    // The file is decoded a second time here, so equality also needs the decoder to give the same
    // samples on every run.
    EXPECT_TRUE(digestAudioFile(m4a, ReaderOptions{}) == measured);
    EXPECT_EQ(measureAudioFile(plain, {}, FileMeasurementHooks{}).reader, ReaderChoice::Libsndfile);
}

TEST_F(GStreamerReader, SaysWhyAFileCannotBeRead) {
    PHONALIS_SKIP_WITHOUT("x264enc", "mp4mux", "videotestsrc");
    // The pipeline has no appsrc, so the list of streams is empty.
    const std::string video = make("video.mp4",
                                   "videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=5/1 ! "
                                   "x264enc ! mp4mux ! filesink location=OUT",
                                   {});
    const std::string text = path("notes.txt");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a reader opens the file.
    std::ofstream(text) << "Not audio at all, only a few words of text.\n";
    const std::string empty = path("empty.m4a");
    std::ofstream(empty).close();
    const std::string plain = wav("plain.wav", test::tones(1.0, rate, 2), 2, rate);
    // A WAV header whose format chunk libsndfile takes for damaged: its
    // reason stands, GStreamer is not asked.
    const std::string damaged = path("damaged.wav");
    {
        std::ifstream in(plain, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The 12-byte RIFF header and the 8-byte header of the format chunk put the tag at bytes
        // 20 and 21. Both get the same value, so their order does not matter.
        bytes[20] = 0x55;  // format tag
        bytes[21] = 0x55;
        std::ofstream(damaged, std::ios::binary) << bytes;
    }
    // The message depends on the file and on who was asked: the text file gives one wording for
    // each named reader and a third for Auto. Two kinds of fault can meet in one case, and then
    // the file's comes first: text asked for track 2 is reported as no audio file, not as lacking
    // a track. The "-" case needs no input, as GStreamer is refused for it outright.
    const std::vector<std::tuple<std::string, ReaderOptions, std::string>> cases{
        {path("missing.mkv"), through(ReaderChoice::GStreamer), "no such file"},
        {folder_.string(), through(ReaderChoice::GStreamer), "is a folder"},
        {empty, through(ReaderChoice::GStreamer), "empty file"},
        {empty, ReaderOptions{}, "empty file"},
        {text, through(ReaderChoice::GStreamer), "not an audio file GStreamer can read"},
        {text, ReaderOptions{}, "not an audio file libsndfile or GStreamer can read"},
        {video, ReaderOptions{}, "no audio track"},
        {plain, through(ReaderChoice::Libsndfile, {2}), "track 2 does not exist: the file has 1 audio track"},
        {text, through(ReaderChoice::Libsndfile, {2}), "not an audio file libsndfile can read"},
        {plain, through(ReaderChoice::GStreamer, {2}), "track 2 does not exist: the file has 1 audio track"},
        {"-", through(ReaderChoice::GStreamer), "standard input is read by libsndfile only"},
    };
    for (const auto& [file, options, message] : cases) {
        try {
            AudioReader reader(file, options);
            ADD_FAILURE() << file << ": " << message;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.what(), message) << file;
        }
    }
    try {
        AudioReader reader(damaged, ReaderOptions{});
        FAIL();
    } catch (const AudioFileError& e) {
        // Only the beginning is compared, because the reason in the brackets is libsndfile's own
        // wording. A message naming "libsndfile or GStreamer" would fail here, which shows that
        // the second reader was left out.
        EXPECT_TRUE(std::string(e.what()).starts_with("not an audio file libsndfile can read (")) << e.what();
    }
}

// Stopping between blocks, and a reader dropped with GStreamer's threads still
// decoding, end the pipeline cleanly and at once.
TEST_F(GStreamerReader, StopsBetweenBlocks) {
    PHONALIS_SKIP_WITHOUT("opusenc", "matroskamux");
    const std::string file = make("long.mka", "appsrc name=src0 ! opusenc ! matroskamux ! filesink location=OUT",
                                  {stream(test::programmeNoise(60.0, rate, 2), 2, rate)});
    // Atomic because the hook sets it while the measurement watches it, possibly from another
    // thread when decoding runs ahead.
    std::atomic<bool> stop{false};
    FileMeasurementHooks hooks;
    hooks.reader = through(ReaderChoice::GStreamer);
    hooks.stop = &stop;
    std::uint64_t measured = 0;
    // Raises the stop flag as soon as the first block has been measured, so the stop falls in the
    // middle of the file.
    hooks.measured = [&](std::uint64_t frames) {
        measured += frames;
        stop = true;
    };
    for (const bool ahead : {false, true}) {
        // The flag is still up from the round before. Left so, the second round could stop before
        // its first block, and both checks below would pass without a stop in mid-file having been
        // tried.
        stop = false;
        measured = 0;
        hooks.decodeAhead = ahead;
        EXPECT_THROW(measureAudioFile(file, {}, hooks), MeasurementStopped);
        // One block of 16384 frames at most, out of 60 x 48000 = 2880000. With decoding ahead,
        // blocks that are decoded but not yet measured must be dropped, not finished.
        EXPECT_LE(measured, 16384u);
    }
    AudioReader reader(file, through(ReaderChoice::GStreamer));
    SampleBlock block;
    // 100 frames are fewer than one Opus packet usually holds, so the reader has to hand out part
    // of a decoded buffer. The test then ends with nearly the whole file unread, and the
    // destructor has to stop the pipeline; a failure there would show as a hang or a crash, not as
    // a failed check.
    EXPECT_EQ(reader.read(block, 100), 100u);
}

}  // namespace
}  // namespace phonalis

#endif
