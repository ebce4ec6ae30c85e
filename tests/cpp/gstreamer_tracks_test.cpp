// The audio tracks of a file through GStreamer: listed in the file's own
// order, with their codecs, rates, channels, positions, language and title,
// and a codec without a decoder named.

#ifdef PHONALIS_TEST_GSTREAMER

#include "phonalis/audio_tracks.hpp"
#include "phonalis/channel_layout.hpp"

#include "io/gstreamer_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signals.hpp"
#include "support/gstreamer_fixture.hpp"

namespace phonalis {
namespace {

using test::GStreamerFiles;
using test::through;

// Adds nothing to its base; it only gives these tests a suite name of their own.
class GStreamerTracks : public GStreamerFiles {};

// One container to mux and list. Entry i of rates and of channels describes track i, so both must
// have the same length.
struct ListingCase {
    const char* name;
    // The loop reads elements[0] and elements[1] without a size check, so a case needs at least
    // two entries.
    std::vector<const char*> elements;
    const char* muxer;     // named mux, writing to OUT
    const char* encoder;   // between each appsrc and the muxer
    // Used as the printf format for one int, so it must hold exactly one %d.
    const char* padName;   // the muxer's request pads, numbered from 0 in the order of the tracks
    std::vector<int> rates;
    std::vector<int> channels;
    const char* codec;
    bool byPid;  // mpegtsmux writes its PMT in the order of the PIDs, which its pads are named by
};

// More than ten tracks where the container allows, so that an order by pad
// name ("src_10" before "src_2") would show.
TEST_F(GStreamerTracks, ListsTracksInTheFilesOrder) {
    // Rates do not repeat within a case, so a rate identifies its track. Sorted by pad name, the
    // Matroska tracks would run audio_0, audio_1, audio_10, and the third rate would be 18000
    // instead of 10000.
    const std::vector<ListingCase> cases{
        {"Matroska", {"matroskamux", "flacenc"}, "matroskamux name=mux", "flacenc", "audio_%d",
         {8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000, 19000},
         {1, 2, 1, 1, 2, 1, 1, 1, 2, 1, 1, 2}, "Free Lossless Audio Codec (FLAC)", false},
        {"MpegTs", {"mpegtsmux", "voaacenc", "aacparse"}, "mpegtsmux name=mux", "voaacenc ! aacparse", "sink_%d",
         {32000, 44100, 48000, 22050}, {2, 1, 2, 1}, "MPEG-4 AAC", true},
        {"Mp4", {"mp4mux", "voaacenc"}, "mp4mux name=mux", "voaacenc", "audio_%d", {44100, 48000, 32000}, {1, 2, 2},
         "MPEG-4 AAC", false},
    };
    // Copied, because the rates and channels may be reversed below while the table is const.
    for (ListingCase c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = test::missingElements({c.elements[0], c.elements[1]});
        if (!missing.empty()) {
            std::cout << "skipped " << c.name << ": GStreamer elements not installed: " << missing << "\n";
            // Passes over this container alone; GTEST_SKIP would return from the test and drop the
            // remaining ones.
            continue;
        }
        // This chain defines the name mux. The branches appended below have no "!" in front, so
        // each starts a new chain, which ends at a pad of mux.
        std::string launch = std::string(c.muxer) + " ! filesink location=OUT";
        std::vector<test::RawStream> streams;
        for (std::size_t i = 0; i < c.rates.size(); ++i) {
            char pad[32];
            // The MPEG-TS pads count down from 80: the four tracks go to sink_80, sink_79, sink_78
            // and sink_77, so the order of creation and the order of the PIDs differ.
            std::snprintf(pad, sizeof pad, c.padName, std::string(c.name) == "MpegTs" ? 80 - static_cast<int>(i) : static_cast<int>(i));
            launch += " appsrc name=src" + std::to_string(i) + " ! " + c.encoder + " ! mux." + pad;
            streams.push_back(stream(test::tones(1.0, c.rates[i], c.channels[i]), c.channels[i], c.rates[i]));
        }
        const std::string file = make(std::string("tracks-") + c.name, launch, streams);
        if (c.byPid) {  // PIDs 80, 79, ...: the file lists the last pad first
            // The expected rates become 22050, 48000, 44100, 32000 and the channels 1, 2, 1, 2.
            std::reverse(c.rates.begin(), c.rates.end());
            std::reverse(c.channels.begin(), c.channels.end());
        }
        const std::vector<AudioTrack> tracks = audioTracks(file);
        // Fatal on a mismatch, since the loop indexes rates and channels by the number of tracks
        // found.
        ASSERT_EQ(tracks.size(), c.rates.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            EXPECT_EQ(tracks[i].index, static_cast<int>(i + 1));
            EXPECT_EQ(tracks[i].sampleRate, c.rates[i]) << "track " << i + 1;
            EXPECT_EQ(tracks[i].channels, c.channels[i]) << "track " << i + 1;
            EXPECT_EQ(tracks[i].codec, c.codec);
            EXPECT_TRUE(tracks[i].decodable);
        }
        // Each track reads as itself.
        for (const int index : {1, static_cast<int>(tracks.size())}) {
            // Opens the first and the last track. Selection counts from 1, hence index - 1, and
            // the distinct rates show whether the right track was opened.
            const AudioReader reader(file, through(ReaderChoice::Auto, {index}));
            EXPECT_EQ(reader.sampleRate(), c.rates[static_cast<std::size_t>(index - 1)]);
        }
    }
}

TEST_F(GStreamerTracks, GivesLanguageTitleAndPositions) {
    PHONALIS_SKIP_WITHOUT("matroskamux", "vorbisenc", "taginject");
    // taginject sits between encoder and muxer, so each track carries its own tags into the file.
    // Stereo against six channels makes swapped tracks show in the labels too.
    const std::string file = make("tagged.mkv",
                                  "matroskamux name=mux ! filesink location=OUT "
                                  "appsrc name=src0 ! audioconvert ! vorbisenc ! taginject tags=\"language-code=de,title=Originalton\" ! mux.audio_0 "
                                  "appsrc name=src1 ! audioconvert ! vorbisenc ! taginject tags=\"language-code=en,title=Commentary\" ! mux.audio_1",
                                  {stream(test::tones(1.0, 48000, 2), 2, 48000), stream(test::tones(1.0, 48000, 6), 6, 48000, false, 0x3f)});
    const std::vector<AudioTrack> tracks = audioTracks(file, ReaderChoice::GStreamer);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].codec, "Vorbis");
    EXPECT_EQ(tracks[0].language, "de");
    EXPECT_EQ(tracks[0].title, "Originalton");
    EXPECT_EQ(tracks[0].labels, (std::vector<std::string>{"L", "R"}));
    EXPECT_EQ(tracks[1].language, "en");
    EXPECT_EQ(tracks[1].title, "Commentary");
    EXPECT_EQ(tracks[1].labels, (std::vector<std::string>{"L", "R", "C", "LFE", "Ls", "Rs"}));
    EXPECT_EQ(tracks[1].roles, ChannelLayout::named("5.1").roles());
}

// Containers by the names people give them, not GStreamer's descriptions.
TEST(GStreamerContainerNames, AreShort) {
    // Caps cannot be parsed before GStreamer is initialised, and this plain TEST has no fixture to
    // do it.
    test::startGStreamer();
    // The media type alone does not decide the name: video/quicktime is MP4 with an iso variant
    // but MOV with apple or none, and audio/mpeg is ADTS or MP3 by its other fields.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"video/quicktime, variant=(string)iso", "MP4"},
        {"video/quicktime, variant=(string)iso-fragmented", "MP4"},
        {"video/quicktime", "MOV"},
        {"video/quicktime, variant=(string)apple", "MOV"},
        {"audio/x-m4a", "M4A"},
        {"application/mxf", "MXF"},
        {"video/x-matroska", "Matroska"},
        {"audio/x-matroska", "Matroska"},
        {"audio/webm", "WebM"},
        {"video/mpegts, systemstream=(boolean)true, packetsize=(int)188", "MPEG-TS"},
        {"video/mpeg, systemstream=(boolean)true, mpegversion=(int)2", "MPEG-PS"},
        {"audio/mpeg, mpegversion=(int)4, stream-format=(string)adts", "ADTS"},
        {"audio/mpeg, mpegversion=(int)1, layer=(int)3", "MP3"},
        {"audio/x-eac3", "E-AC-3"},
        {"application/ogg", "Ogg"},
    };
    for (const auto& [text, name] : cases) {
        GstCaps* caps = gst_caps_from_string(text);
        EXPECT_EQ(detail::containerName(caps), name) << text;
        // gst_caps_from_string hands its reference to the caller, so each case releases its own.
        gst_caps_unref(caps);
    }
    // A type without a short name falls back to the general description.
    GstCaps* other = gst_caps_from_string("audio/x-wavpack-correction");
    EXPECT_EQ(detail::containerName(other), detail::formatDescription(other));
    gst_caps_unref(other);
}

TEST_F(GStreamerTracks, ListsAWavFileAsOneTrack) {
    const std::string plain = wav("plain.wav", test::tones(1.0, 44100, 2), 2, 44100);
    const std::vector<AudioTrack> tracks = audioTracks(plain);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].index, 1);
    EXPECT_EQ(tracks[0].codec, "Signed 16 bit PCM");
    EXPECT_EQ(tracks[0].sampleRate, 44100);
    EXPECT_EQ(tracks[0].channels, 2);
}

// E-AC-3 frames (syncframes of 768 bytes: 48 kHz, six blocks, stereo,
// 192 kbit/s), well formed enough for the parser; no decoder for E-AC-3 is
// installed beside the refused libav one.
std::vector<std::uint8_t> eac3Frames(int count) {
    // Only the first eight bytes are filled in below; the rest of the frame stays zero.
    std::vector<std::uint8_t> frame(768, 0);
    std::uint64_t bits = 0;
    int used = 0;
    // Appends a field below those already put, so the first ends up highest. The value is not
    // masked: it must fit its width, and all fields together must fit 64 bits.
    auto put = [&](std::uint64_t value, int width) {
        bits = (bits << width) | value;
        used += width;
    };
    put(0x0B77, 16);  // syncword
    put(0, 2);        // strmtyp: independent
    put(0, 3);        // substreamid
    // The field holds the number of 16-bit words less one: (383 + 1) * 2 = 768 bytes, the size of
    // frame.
    put(383, 11);     // frmsiz: 384 words
    put(0, 2);        // fscod: 48 kHz
    put(3, 2);        // numblkscod: six blocks
    put(2, 3);        // acmod: L R
    put(0, 1);        // lfeon
    put(16, 5);       // bsid
    put(31, 5);       // dialnorm
    put(0, 2);        // compre, mixmdate... zero
    // The fields take 52 bits, so a shift by 12 brings the syncword to the top.
    bits <<= (64 - used);
    for (int i = 0; i < 8; ++i) {
        // Cuts bytes from the top down, giving 0B 77 01 7F 34 87 C0 00.
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; ++i) {
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

TEST_F(GStreamerTracks, NamesTheCodecWithoutADecoder) {
    PHONALIS_SKIP_WITHOUT("matroskamux", "opusenc", "ac3parse");
    // An empty answer means the decoder is present, and then the failure expected below would not
    // occur.
    if (test::missingElements({"avdec_eac3"}).empty()) {
        GTEST_SKIP() << "an E-AC-3 decoder is installed";
    }
    test::RawStream eac3;
    eac3.caps = "audio/x-eac3,framed=true,rate=48000,channels=2,alignment=frame";
    eac3.bytes = eac3Frames(100);
    // One frame of this RawStream is a whole syncframe, and each buffer holds one, to match
    // alignment=frame in the caps.
    eac3.bytesPerFrame = 768;
    eac3.framesPerBuffer = 1;
    eac3.rate = 48000 / 1536;  // one syncframe per 32 ms "frame" of this stream
    const std::string file = make("dolby.mka",
                                  "matroskamux name=mux ! filesink location=OUT appsrc name=src0 ! mux.audio_0 "
                                  "appsrc name=src1 ! opusenc ! mux.audio_1",
                                  {eac3, stream(test::tones(3.0, 48000, 2), 2, 48000)});
    const std::vector<AudioTrack> tracks = audioTracks(file);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].codec, "E-AC-3");
    EXPECT_FALSE(tracks[0].decodable);
    EXPECT_EQ(tracks[1].codec, "Opus");
    EXPECT_TRUE(tracks[1].decodable);
    // Choosing nothing must fail just as choosing track 1 does, and not move on to the Opus track
    // that could be decoded.
    for (const std::vector<int>& chosen : {std::vector<int>{}, std::vector<int>{1}}) {
        try {
            AudioReader reader(file, through(ReaderChoice::Auto, chosen));
            FAIL();
        } catch (const AudioFileError& e) {
            EXPECT_STREQ(e.what(), "no decoder for E-AC-3 in this installation");
        }
    }
    // A first track without a decoder does not keep the second from being opened by number.
    const AudioReader opus(file, through(ReaderChoice::Auto, {2}));
    EXPECT_EQ(opus.encoding(), "Opus");
}

}  // namespace
}  // namespace phonalis

#endif
