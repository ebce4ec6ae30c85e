// FLAC files read through libFLAC directly give what libsndfile's own FLAC
// reading gives, read for read: the same frames per read, the same samples
// to the last bit, the same end, and the same failure at the same read, for
// 8-, 16- and 24-bit files of 1 to 8 channels, odd block sizes, a big
// metadata block, tags in front, stream information that promises fewer
// frames than the file holds or no count at all, a file cut short and one
// damaged in the middle; and the measurement of a file cut short fails alike.
// FLAC from a pipe, which libsndfile cannot read, measures as its file does,
// and one cut short or stalled fails as a file cut short or a stalled stream.

#include "io/flac_decoder.hpp"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/file_measurement.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

enum class Damage { None, CutShort, Overwritten, FewerFramesPromised, NoFrameCount };

struct FlacCase {
    std::string name;
    int bits = 16;
    int channels = 2;
    unsigned blocksize = 4096;
    std::uint64_t frames = 40000;
    std::size_t metadataBytes = 0;  // an APPLICATION block of this size, then a channel-mask comment
    std::size_t id3Bytes = 0;       // an ID3v2 tag of this size in front of the stream
    Damage damage = Damage::None;
};

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Noise over the whole range of `bits`, a different level in every channel,
// with full scale in both directions now and then.
std::vector<FLAC__int32> samples(const FlacCase& c) {
    std::vector<FLAC__int32> out(c.frames * static_cast<std::uint64_t>(c.channels));
    const std::int64_t top = (std::int64_t{1} << (c.bits - 1)) - 1;
    std::uint64_t state = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(c.channels * 131 + c.bits);
    for (std::size_t i = 0; i < out.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const int channel = static_cast<int>(i % static_cast<std::size_t>(c.channels));
        const std::int64_t span = top >> channel % 4;
        std::int64_t v = static_cast<std::int64_t>(state >> 33) % (2 * span + 1) - span;
        if (i % 7919 == 0) {
            v = i % 2 == 0 ? top : -top - 1;
        }
        out[i] = static_cast<FLAC__int32>(v);
    }
    return out;
}

std::string writeFlac(const std::string& path, const FlacCase& c) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(encoder, static_cast<unsigned>(c.channels));
    FLAC__stream_encoder_set_bits_per_sample(encoder, static_cast<unsigned>(c.bits));
    FLAC__stream_encoder_set_sample_rate(encoder, 44100);
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    FLAC__stream_encoder_set_blocksize(encoder, c.blocksize);
    FLAC__stream_encoder_set_streamable_subset(encoder, false);  // blocks above 4608 frames
    FLAC__stream_encoder_set_total_samples_estimate(encoder, c.frames);
    std::vector<FLAC__StreamMetadata*> metadata;
    if (c.metadataBytes > 0) {
        FLAC__StreamMetadata* application = FLAC__metadata_object_new(FLAC__METADATA_TYPE_APPLICATION);
        std::vector<FLAC__byte> data(c.metadataBytes, 0xA5);
        std::memcpy(application->data.application.id, "phon", 4);
        FLAC__metadata_object_application_set_data(application, data.data(), static_cast<unsigned>(data.size()),
                                                   true);
        FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK",
                                                                       "0x003F");
        FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, false);
        metadata = {application, comments};
        FLAC__stream_encoder_set_metadata(encoder, metadata.data(), static_cast<unsigned>(metadata.size()));
    }
    EXPECT_EQ(FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    const std::vector<FLAC__int32> pcm = samples(c);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(encoder, pcm.data(), static_cast<unsigned>(c.frames)));
    EXPECT_TRUE(FLAC__stream_encoder_finish(encoder));
    FLAC__stream_encoder_delete(encoder);
    for (FLAC__StreamMetadata* m : metadata) {
        FLAC__metadata_object_delete(m);
    }

    std::vector<std::uint8_t> bytes = bytesOf(path);
    // STREAMINFO's 36-bit sample count: the low four bits of byte 13 of its
    // body (after "fLaC" and the block header) and the four bytes after.
    const auto promise = [&bytes](std::uint64_t frames) {
        bytes[8 + 13] = static_cast<std::uint8_t>((bytes[8 + 13] & 0xF0) | ((frames >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) {
            bytes[8 + 14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
        }
    };
    switch (c.damage) {
        case Damage::None: break;
        case Damage::CutShort: bytes.resize(bytes.size() * 3 / 5); break;
        case Damage::Overwritten:
            std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2),
                      bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 300), 0x5A);
            break;
        case Damage::FewerFramesPromised: promise(c.frames / 2 + 1); break;
        case Damage::NoFrameCount: promise(0); break;
    }
    if (c.id3Bytes > 0) {
        std::vector<std::uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
        for (int shift = 21; shift >= 0; shift -= 7) {
            tag.push_back(static_cast<std::uint8_t>((c.id3Bytes >> shift) & 0x7F));
        }
        tag.resize(tag.size() + c.id3Bytes, 0);
        bytes.insert(bytes.begin(), tag.begin(), tag.end());
    }
    writeBytes(path, bytes);
    return path;
}

// One read: its frames and samples, or the reason it failed.
struct Read {
    std::uint64_t frames = 0;
    std::vector<std::int64_t> values;
    std::string error;
};

template <typename T>
std::vector<std::int64_t> firstValues(const std::vector<T>& v, std::uint64_t count) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The reads the reader made before this decoder: sf_readf_short for 8- and
// 16-bit files, sf_readf_int for 24-bit ones, an error after a read failing it.
std::vector<Read> libsndfileReads(const std::string& path, std::uint64_t framesPerRead) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) {
        return {};
    }
    const bool shorts = (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_24;
    std::vector<short> s(framesPerRead * static_cast<std::uint64_t>(info.channels));
    std::vector<int> i(s.size());
    std::vector<Read> reads;
    for (;;) {
        const sf_count_t got = shorts ? sf_readf_short(file, s.data(), static_cast<sf_count_t>(framesPerRead))
                                      : sf_readf_int(file, i.data(), static_cast<sf_count_t>(framesPerRead));
        Read r;
        if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR) {
            r.error = std::string("decoding failed: ") + sf_strerror(file);
            reads.push_back(r);
            break;
        }
        r.frames = static_cast<std::uint64_t>(got);
        const std::uint64_t values = r.frames * static_cast<std::uint64_t>(info.channels);
        r.values = shorts ? firstValues(s, values) : firstValues(i, values);
        reads.push_back(r);
        if (got == 0) {
            break;
        }
    }
    sf_close(file);
    return reads;
}

std::vector<Read> readerReads(const std::string& path, std::uint64_t framesPerRead) {
    AudioReader reader(path);
    SampleBlock block;
    std::vector<Read> reads;
    for (;;) {
        Read r;
        try {
            r.frames = reader.read(block, framesPerRead);
        } catch (const AudioFileError& e) {
            r.error = e.what();
            reads.push_back(r);
            break;
        }
        const std::uint64_t values = r.frames * static_cast<std::uint64_t>(reader.channels());
        r.values = std::visit([values](const auto& v) { return firstValues(v, values); }, block.samples);
        reads.push_back(r);
        if (r.frames == 0) {
            break;
        }
    }
    return reads;
}

void PrintTo(const FlacCase& c, std::ostream* out) { *out << c.name; }

class FlacDecoderTest : public ::testing::TestWithParam<FlacCase> {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("phonalis-flac-decoder-" + std::to_string(getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

TEST_P(FlacDecoderTest, ReadsAsLibsndfileReads) {
    const FlacCase& c = GetParam();
    const std::string path = writeFlac((folder_ / (c.name + ".flac")).string(), c);

    // The file goes to libFLAC directly, not back to libsndfile.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    const AudioReader::Width width = c.bits == 24 ? AudioReader::Width::Int32 : AudioReader::Width::Int16;
    EXPECT_NE(detail::openFlacDecoder(path, info, width, fs::file_size(path)), nullptr);

    for (const std::uint64_t framesPerRead : {std::uint64_t{16384}, std::uint64_t{1000}}) {
        SCOPED_TRACE(framesPerRead);
        const std::vector<Read> expected = libsndfileReads(path, framesPerRead);
        const std::vector<Read> got = readerReads(path, framesPerRead);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t n = 0; n < got.size(); ++n) {
            SCOPED_TRACE("read " + std::to_string(n));
            EXPECT_EQ(got[n].error, expected[n].error);
            EXPECT_EQ(got[n].frames, expected[n].frames);
            EXPECT_TRUE(got[n].values == expected[n].values);
        }
    }

    const AudioReader reader(path);
    EXPECT_EQ(reader.width(), width);
    EXPECT_EQ(reader.headerProblem(), "");
    if (c.metadataBytes > 0) {
        EXPECT_EQ(reader.channelMask(), 0x3Fu);  // the comment after the big block
    }
}

const FlacCase plain{"plain"};

FlacCase with(FlacCase c, std::string name, int bits, int channels) {
    c.name = std::move(name);
    c.bits = bits;
    c.channels = channels;
    return c;
}

std::vector<FlacCase> cases() {
    std::vector<FlacCase> out;
    for (const int bits : {8, 16, 24}) {
        for (int channels = 1; channels <= 8; ++channels) {
            out.push_back(with(plain, std::to_string(bits) + "bit" + std::to_string(channels) + "ch", bits, channels));
        }
    }
    for (const unsigned blocksize : {16u, 1153u, 16385u, 65535u}) {
        FlacCase c = plain;
        c.name = "block" + std::to_string(blocksize);
        c.blocksize = blocksize;
        c.frames = 100003;
        out.push_back(c);
    }
    FlacCase big = with(plain, "bigMetadata", 24, 6);
    big.metadataBytes = 5 << 20;
    out.push_back(big);
    FlacCase tagged = plain;
    tagged.name = "id3";
    tagged.id3Bytes = 3000;
    out.push_back(tagged);
    const std::pair<const char*, Damage> damages[] = {{"cutShort", Damage::CutShort},
                                                      {"overwritten", Damage::Overwritten},
                                                      {"fewerFramesPromised", Damage::FewerFramesPromised},
                                                      {"noFrameCount", Damage::NoFrameCount}};
    for (const auto& [name, damage] : damages) {
        for (const int bits : {16, 24}) {
            FlacCase c = with(plain, std::string(name) + std::to_string(bits), bits, 3);
            c.frames = 90001;
            c.damage = damage;
            out.push_back(c);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, FlacDecoderTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FlacCase>& info) { return info.param.name; });

// A file cut short (which libFLAC finds out of sync at the cut) is refused
// with the frames of the reads before the cut.
TEST_F(FlacDecoderTest, AMeasurementOfAFileCutShortFailsAsBefore) {
    FlacCase c = with(plain, "cut", 16, 2);
    c.frames = 200000;
    c.damage = Damage::CutShort;
    const std::string path = writeFlac((folder_ / "cut.flac").string(), c);
    std::uint64_t read = 0;
    for (const Read& r : libsndfileReads(path, 16384)) {
        read += r.frames;
    }
    ASSERT_LT(read, c.frames);
    try {
        measureAudioFile(path);
        ADD_FAILURE() << "measured";
    } catch (const TruncatedAudioError& e) {
        EXPECT_EQ(std::string(e.what()), "truncated: the header promises " + std::to_string(c.frames) + " frames, " +
                                             std::to_string(read) + " were read");
    }
}

// Writes `bytes` (the first `sent` of them, then waits for `release`) into
// the FIFO at `path` on a thread of its own, the first `piece` bytes alone
// and a moment before the others.
std::thread fifoWriter(const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t sent,
                       const std::atomic<bool>& release, std::size_t piece = 4096) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return std::thread([&bytes, path, sent, &release, piece] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (std::size_t done = 0; done < sent;) {
            if (done == piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const std::size_t upTo = done < piece ? piece : done + 4096;
            const ssize_t n = write(fd, bytes.data() + done, std::min(upTo, sent) - done);
            if (n <= 0) {
                break;  // the reader has gone
            }
            done += static_cast<std::size_t>(n);
        }
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    });
}

TEST_F(FlacDecoderTest, AFlacStreamMeasuresAsItsFile) {
    FlacCase surround = with(plain, "surround", 24, 6);
    surround.metadataBytes = 100000;  // and the mask comment
    // The stereo file's first two bytes come alone: "fL", then the rest.
    for (const FlacCase& c : {with(plain, "mono8", 8, 1), with(plain, "stereo16", 16, 2), surround}) {
        SCOPED_TRACE(c.name);
        const std::string file = writeFlac((folder_ / (c.name + ".flac")).string(), c);
        const std::vector<std::uint8_t> bytes = bytesOf(file);
        const std::atomic<bool> release{true};
        const std::string pipe = (folder_ / (c.name + ".fifo")).string();
        std::thread writer = fifoWriter(pipe, bytes, bytes.size(), release, c.channels == 2 ? 2 : 4096);
        const FileMeasurement streamed = measureAudioFile(pipe);
        writer.join();
        const FileMeasurement direct = measureAudioFile(file);
        EXPECT_EQ(streamed.result.frames, c.frames);
        for (const ProgrammeField& field : programmeFields()) {
            EXPECT_EQ(streamed.result.*field.value, direct.result.*field.value) << field.key;
        }
        EXPECT_EQ(streamed.layout.name(), direct.layout.name());
        EXPECT_EQ(streamed.container, direct.container);
        EXPECT_EQ(streamed.encoding, direct.encoding);
    }
}

TEST_F(FlacDecoderTest, AFlacStreamCutShortOrStalledIsNotMeasured) {
    FlacCase c = with(plain, "stream", 16, 2);
    c.frames = 200000;
    const std::vector<std::uint8_t> bytes = bytesOf(writeFlac((folder_ / "whole.flac").string(), c));
    {
        SCOPED_TRACE("cut short");
        const std::atomic<bool> release{true};
        const std::string pipe = (folder_ / "cut.fifo").string();
        std::thread writer = fifoWriter(pipe, bytes, bytes.size() / 2, release);
        EXPECT_THROW(measureAudioFile(pipe), TruncatedAudioError);
        writer.join();
    }
    // In its metadata and in its frames: given up within a second of the stop flag.
    for (const std::size_t sent : {std::size_t{2}, std::size_t{30}, bytes.size() / 3}) {
        SCOPED_TRACE("stalled after " + std::to_string(sent) + " bytes");
        std::atomic<bool> release{false};
        std::atomic<bool> stop{false};
        const std::string pipe = (folder_ / ("stalled-" + std::to_string(sent) + ".fifo")).string();
        std::thread writer = fifoWriter(pipe, bytes, sent, release);
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        FileMeasurementHooks hooks;
        hooks.stop = &stop;
        EXPECT_THROW(measureAudioFile(pipe, {}, hooks), MeasurementStopped);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
        release = true;
        stopper.join();
        writer.join();
    }
}

}  // namespace
}  // namespace phonalis
