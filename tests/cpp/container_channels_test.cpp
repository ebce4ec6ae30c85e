// The reader's channel order by container. Each file is made as an encoder
// makes it, its channels in the container's own order, and measures as the
// WAV file of the same audio with the right channel mask: to the last bit
// where the file is lossless and in the WAV's order, within 1e-9 LU where a
// lossless file only sums its channels in another order, within 0.1 LU
// where it is lossy. Where a container defines no order for the count,
// every channel is measured at weight 1.0.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/file_measurement.hpp"
#include "support/scratch_folder.hpp"
#include "support/signals.hpp"
#include "support/wave_files.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;

constexpr long rate = 48000;
constexpr std::size_t frames = 48000 * 5;
constexpr int pcm16 = SF_FORMAT_PCM_16;

constexpr int L = SF_CHANNEL_MAP_LEFT;
constexpr int R = SF_CHANNEL_MAP_RIGHT;
constexpr int C = SF_CHANNEL_MAP_CENTER;
constexpr int LFE = SF_CHANNEL_MAP_LFE;
constexpr int RL = SF_CHANNEL_MAP_REAR_LEFT;
constexpr int RR = SF_CHANNEL_MAP_REAR_RIGHT;
constexpr int RC = SF_CHANNEL_MAP_REAR_CENTER;
constexpr int SL = SF_CHANNEL_MAP_SIDE_LEFT;
constexpr int SR = SF_CHANNEL_MAP_SIDE_RIGHT;

// Noise on every channel at a level of its own (so that a channel taken for
// another shows), as 16-bit PCM. It is low-passed (two poles at about
// 1.3 kHz), as programme is, so that a lossy codec, which drops what lies
// above 20 kHz, keeps its loudness.
std::vector<short> programme(int channels, unsigned seed = 5) {
    const std::vector<float> noise = test::noise(frames, channels, 1.0f, seed);
    const auto n = static_cast<std::size_t>(channels);
    std::vector<short> pcm(noise.size());
    std::vector<double> first(n, 0.0);
    std::vector<double> second(n, 0.0);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const std::size_t c = i % n;
        first[c] = 0.85 * first[c] + 0.15 * noise[i];
        second[c] = 0.85 * second[c] + 0.15 * first[c];
        const double level = 0.4 + 1.2 * static_cast<double>(c) / static_cast<double>(n);
        pcm[i] = static_cast<short>(std::lround(second[c] * level * 32767.0));
    }
    return pcm;
}

// Interleaved values (samples, or one label per channel) whose channel i is
// channel order[i] of `values`.
template <typename T>
std::vector<T> reordered(const std::vector<T>& values, const std::vector<int>& order) {
    const std::size_t channels = order.size();
    std::vector<T> out(values.size());
    for (std::size_t f = 0; f < values.size() / channels; ++f) {
        for (std::size_t i = 0; i < channels; ++i) {
            out[f * channels + i] = values[f * channels + static_cast<std::size_t>(order[i])];
        }
    }
    return out;
}

std::vector<int> inOrderFromOne(int channels) {
    std::vector<int> numbers;
    for (int c = 1; c <= channels; ++c) {
        numbers.push_back(c);
    }
    return numbers;
}

std::vector<int> inOrder(int channels) {
    std::vector<int> order(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        order[static_cast<std::size_t>(c)] = c;
    }
    return order;
}

// Only the channels `kept` (from 0) keep their samples.
std::vector<short> onlyIn(std::vector<short> pcm, int channels, const std::vector<int>& kept) {
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const int c = static_cast<int>(i % static_cast<std::size_t>(channels));
        if (std::find(kept.begin(), kept.end(), c) == kept.end()) {
            pcm[i] = 0;
        }
    }
    return pcm;
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The FLAC file's metadata with `comment` as its only Vorbis comment, in a
// VORBIS_COMMENT block right after STREAMINFO (RFC 9639 section 8).
std::vector<std::uint8_t> withFlacComment(const std::vector<std::uint8_t>& file, const std::string& comment) {
    std::vector<std::uint8_t> body;
    const auto put32 = [&body](std::size_t v) {
        for (int i = 0; i < 4; ++i) {
            body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    const std::string vendor = "phonalis test";
    put32(vendor.size());
    body.insert(body.end(), vendor.begin(), vendor.end());
    put32(1);
    put32(comment.size());
    body.insert(body.end(), comment.begin(), comment.end());

    std::vector<std::vector<std::uint8_t>> blocks;  // each with its header, the last flag cleared
    std::size_t at = 4;
    bool last = false;
    while (!last) {
        last = (file[at] & 0x80) != 0;
        const std::size_t length = std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
        if ((file[at] & 0x7F) != 4) {
            blocks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                file.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
            blocks.back()[0] &= 0x7F;
        }
        at += 4 + length;
    }
    std::vector<std::uint8_t> comments{4, static_cast<std::uint8_t>(body.size() >> 16),
                                       static_cast<std::uint8_t>(body.size() >> 8),
                                       static_cast<std::uint8_t>(body.size())};
    comments.insert(comments.end(), body.begin(), body.end());
    blocks.insert(blocks.begin() + 1, comments);
    blocks.back()[0] |= 0x80;
    std::vector<std::uint8_t> out(file.begin(), file.begin() + 4);
    for (const auto& block : blocks) {
        out.insert(out.end(), block.begin(), block.end());
    }
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
    return out;
}

// The Ogg page checksum (RFC 3533 section 6): CRC-32, polynomial 0x04C11DB7,
// unreflected, over the page with its checksum field zero.
std::uint32_t oggChecksum(const std::uint8_t* page, std::size_t size) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint32_t{page[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// The Opus file with its identification header's mapping family set to
// `family` (the header keeps its stream counts and mapping table, as family
// 255 has them too) and the first page's checksum made again.
std::vector<std::uint8_t> withOpusFamily(std::vector<std::uint8_t> file, std::uint8_t family) {
    const std::size_t segments = file[26];
    std::size_t length = 27 + segments;
    for (std::size_t s = 0; s < segments; ++s) {
        length += file[27 + s];
    }
    file[27 + segments + 18] = family;
    for (int i = 22; i < 26; ++i) {
        file[static_cast<std::size_t>(i)] = 0;
    }
    const std::uint32_t crc = oggChecksum(file.data(), length);
    for (int i = 0; i < 4; ++i) {
        file[static_cast<std::size_t>(22 + i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return file;
}

enum class Edit { None, FlacMaskComment, OpusFamily255 };

struct ContainerFile {
    const char* name;  // with the extension libsndfile's format has
    int format;
    int channels;
    std::vector<int> map;  // libsndfile's channel map to write, or none
    Edit edit = Edit::None;
    std::string comment = {};  // for Edit::FlacMaskComment
};

// A parameterised test's name holds a '/': the scratch folder's name does not,
// so that the whole folder goes after the test.
class ContainerChannelsTest : public test::ScratchFolderTest {
protected:
    // `pcm` (in the file's channel order) written through libsndfile as `spec` says.
    std::string write(const ContainerFile& spec, const std::vector<short>& pcm) {
        const std::string file = path(spec.name);
        SF_INFO info{};
        info.channels = spec.channels;
        info.samplerate = static_cast<int>(rate);
        info.format = spec.format;
        SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
        EXPECT_NE(out, nullptr) << spec.name << ": " << sf_strerror(nullptr);
        if (out == nullptr) {
            return file;
        }
        double best = 0.0;  // the lossy codecs at their best quality, as delivered
        sf_command(out, SFC_SET_COMPRESSION_LEVEL, &best, sizeof best);
        if (!spec.map.empty()) {
            std::vector<int> map = spec.map;
            EXPECT_EQ(sf_command(out, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))),
                      SF_TRUE)
                << spec.name << ": libsndfile does not write this channel map";
        }
        const auto count = static_cast<sf_count_t>(pcm.size() / static_cast<std::size_t>(spec.channels));
        if ((spec.format & SF_FORMAT_SUBMASK) == pcm16) {
            sf_writef_short(out, pcm.data(), count);
        } else {  // the codecs take floats (libsndfile's MP3 encoder garbles 16-bit stereo)
            std::vector<float> floats(pcm.size());
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                floats[i] = static_cast<float>(pcm[i]) / 32768.0f;
            }
            sf_writef_float(out, floats.data(), count);
        }
        sf_close(out);
        if (spec.edit == Edit::FlacMaskComment) {
            EXPECT_TRUE(test::writeBytes(file, withFlacComment(readBytes(file), spec.comment)));
        } else if (spec.edit == Edit::OpusFamily255) {
            EXPECT_TRUE(test::writeBytes(file, withOpusFamily(readBytes(file), 255)));
        }
        return file;
    }

    // The same audio in WAV order as a WAVE_FORMAT_EXTENSIBLE file with `mask`.
    std::string writeMasked(const std::string& name, const std::vector<short>& pcm, int channels, std::uint32_t mask) {
        const std::string file = path(name);
        EXPECT_TRUE(test::writeBytes(file, test::waveExtensible(pcm, channels, mask)));
        return file;
    }
};

// A file in its container's order, and the WAV mask whose order it holds:
// file channel i is WAV channel order[i].
struct SameAsWavCase {
    ContainerFile file;
    std::uint32_t mask;
    std::vector<int> order;
    double tolerance;  // LU; 0: every figure to the last bit
};

class ContainerOrders : public ContainerChannelsTest, public ::testing::WithParamInterface<SameAsWavCase> {};

TEST_P(ContainerOrders, MeasureAsTheWavWithTheRightMask) {
    const SameAsWavCase& c = GetParam();
    const int channels = c.file.channels;
    const std::vector<short> wavOrder = programme(channels);
    const FileMeasurement reference = measureAudioFile(writeMasked("reference.wav", wavOrder, channels, c.mask));
    const FileMeasurement file = measureAudioFile(write(c.file, reordered(wavOrder, c.order)));

    EXPECT_EQ(file.layout.labels(), reordered(reference.layout.labels(), c.order)) << c.file.name;
    EXPECT_TRUE(file.layout.unpositionedChannels().empty()) << c.file.name;
    if (c.tolerance == 0.0) {
        for (const ProgrammeField& field : programmeFields()) {
            EXPECT_TRUE(test::sameBits(file.result.*field.value, reference.result.*field.value))
                << c.file.name << " " << field.key << ": " << file.result.*field.value << " against "
                << reference.result.*field.value;
        }
    } else {
        EXPECT_NEAR(file.result.integratedLufs, reference.result.integratedLufs, c.tolerance) << c.file.name;
    }
}

// WAV order of 5.1 (L R C LFE BL BR), 6.1 (L R C LFE BC SL SR) and 7.1 (L R C
// LFE BL BR SL SR) as Vorbis I section 4.3.9 orders them: FL C FR RL RR LFE;
// FL C FR SL SR RC LFE; FL C FR SL SR RL RR LFE.
const std::vector<int> vorbis51{0, 2, 1, 4, 5, 3};
const std::vector<int> vorbis61{0, 2, 1, 5, 6, 4, 3};
const std::vector<int> vorbis71{0, 2, 1, 6, 7, 4, 5, 3};
const int wav = SF_FORMAT_WAV | pcm16;
const int flac = SF_FORMAT_FLAC | pcm16;
const int caf = SF_FORMAT_CAF | pcm16;
const int aiff = SF_FORMAT_AIFF | pcm16;
const int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
const int opus = SF_FORMAT_OGG | SF_FORMAT_OPUS;

INSTANTIATE_TEST_SUITE_P(
    Files, ContainerOrders,
    ::testing::Values(
        // WAV-like files without a mask: the WAVE default for the count.
        SameAsWavCase{{"plain51.wav", wav, 6, {}}, 0x3F, inOrder(6), 0.0},
        SameAsWavCase{{"plain61.wav", wav, 7, {}}, 0x70F, inOrder(7), 0.0},
        SameAsWavCase{{"plain71.wav", wav, 8, {}}, 0x63F, inOrder(8), 0.0},
        SameAsWavCase{{"plain71.w64", SF_FORMAT_W64 | pcm16, 8, {}}, 0x63F, inOrder(8), 0.0},
        SameAsWavCase{{"mapped71.rf64", SF_FORMAT_RF64 | pcm16, 8, {L, R, C, LFE, RL, RR, SL, SR}}, 0x63F,
                      inOrder(8), 0.0},
        // CAF and AIFF channel layouts, in mask order and not.
        SameAsWavCase{{"mpeg51a.caf", caf, 6, {L, R, C, LFE, RL, RR}}, 0x3F, inOrder(6), 0.0},
        SameAsWavCase{{"mpeg51c.caf", caf, 6, {L, C, R, RL, RR, LFE}}, 0x3F, vorbis51, 1e-9},
        SameAsWavCase{{"mpeg51d.aiff", aiff, 6, {C, L, R, RL, RR, LFE}}, 0x3F, {2, 0, 1, 4, 5, 3}, 1e-9},
        SameAsWavCase{{"mpeg61.aiff", aiff, 7, {L, R, C, LFE, RL, RR, RC}}, 0x13F, inOrder(7), 0.0},
        // FLAC in the orders of RFC 9639 section 9.1.3, and with a mask comment
        // (the LFE fourth of four, where the default is quad).
        SameAsWavCase{{"rfc51.flac", flac, 6, {}}, 0x3F, inOrder(6), 0.0},
        SameAsWavCase{{"rfc61.flac", flac, 7, {}}, 0x70F, inOrder(7), 0.0},
        SameAsWavCase{{"rfc71.flac", flac, 8, {}}, 0x63F, inOrder(8), 0.0},
        SameAsWavCase{{"masked.flac", flac, 4, {}, Edit::FlacMaskComment, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x000F"},
                      0xF, inOrder(4), 0.0},
        SameAsWavCase{{"lower-case.flac", flac, 4, {}, Edit::FlacMaskComment, "waveformatextensible_channel_mask=0x107"},
                      0x107, inOrder(4), 0.0},
        // Ogg Vorbis and Opus in the Vorbis order, lossy.
        SameAsWavCase{{"vorbis51.ogg", vorbis, 6, {}}, 0x3F, vorbis51, 0.1},
        SameAsWavCase{{"vorbis71.ogg", vorbis, 8, {}}, 0x63F, vorbis71, 0.1},
        SameAsWavCase{{"opus51.opus", opus, 6, {}}, 0x3F, vorbis51, 0.1},
        SameAsWavCase{{"opus61.opus", opus, 7, {}}, 0x70F, vorbis61, 0.1},
        SameAsWavCase{{"opus71.opus", opus, 8, {}}, 0x63F, vorbis71, 0.1},
        SameAsWavCase{{"stereo.opus", opus, 2, {}}, 0x3, inOrder(2), 0.1},
        SameAsWavCase{{"mono.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, {}}, 0x4, inOrder(1), 0.1},
        SameAsWavCase{{"stereo.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, {}}, 0x3, inOrder(2), 0.1}));

// Containers and counts without a defined order: every channel at weight
// 1.0, as the same audio in a WAV file measured with no position for any
// channel.
struct NoOrderCase {
    ContainerFile file;
    double tolerance;  // LU
    int silent = -1;   // a channel left silent (from 0), or none
};

class NoDefinedOrder : public ContainerChannelsTest, public ::testing::WithParamInterface<NoOrderCase> {};

TEST_P(NoDefinedOrder, EveryChannelWeighsOne) {
    const NoOrderCase& c = GetParam();
    const int channels = c.file.channels;
    std::vector<short> pcm = programme(channels);
    for (std::size_t i = static_cast<std::size_t>(c.silent); c.silent >= 0 && i < pcm.size();
         i += static_cast<std::size_t>(channels)) {
        pcm[i] = 0;
    }
    const FileMeasurement file = measureAudioFile(write(c.file, pcm));
    const ChannelLayout none = ChannelLayout::unpositioned(channels);
    EXPECT_EQ(file.layout.labels(), none.labels()) << c.file.name;
    EXPECT_EQ(file.layout.roles(), none.roles()) << c.file.name;
    EXPECT_EQ(file.layout.unpositionedChannels(), inOrderFromOne(channels)) << c.file.name;

    ProgrammeOptions options;
    options.roles = none.roles();
    const FileMeasurement reference = measureAudioFile(writeMasked("reference.wav", pcm, channels, 0), options);
    EXPECT_NEAR(file.result.integratedLufs, reference.result.integratedLufs, c.tolerance) << c.file.name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, NoDefinedOrder,
    ::testing::Values(NoOrderCase{{"ten.wav", wav, 10, {}}, 0.0},
                      NoOrderCase{{"seven-one.caf", caf, 8, {}}, 0.0},  // libsndfile writes no 7.1 layout
                      NoOrderCase{{"three.aiff", aiff, 3, {}}, 0.0},
                      NoOrderCase{{"ten.ogg", vorbis, 10, {}}, 0.1},
                      // Encoded as family 1, whose encoder low-passes the LFE
                      // (the sixth channel): left silent, it does not matter.
                      NoOrderCase{{"family255.opus", opus, 6, {}, Edit::OpusFamily255}, 0.1, 5}));

TEST_F(ContainerChannelsTest, AMaskOfZeroGivesNoPositions) {
    const std::vector<short> pcm = programme(6);
    const AudioReader reader(writeMasked("direct-out.wav", pcm, 6, 0));
    EXPECT_EQ(reader.layout().labels(), ChannelLayout::unpositioned(6).labels());
    EXPECT_EQ(reader.channelMask(), 0u);
}

TEST_F(ContainerChannelsTest, ChannelMasksAreReportedWhereTheFileDeclaresOne) {
    const std::vector<short> pcm = programme(8);
    EXPECT_EQ(AudioReader(writeMasked("masked.wav", pcm, 8, 0x63F)).channelMask(), 0x63Fu);
    const std::vector<short> w64 = programme(8);
    const std::string path = this->path("masked.w64");
    ASSERT_TRUE(test::writeBytes(path, test::waveExtensible(w64, 8, 0x63F, true)));
    const AudioReader reader(path);
    EXPECT_EQ(reader.channelMask(), 0x63Fu);
    EXPECT_EQ(reader.roles(), ChannelLayout::named("7.1").roles());
    EXPECT_EQ(AudioReader(write({"rfc71.flac", flac, 8, {}}, pcm)).channelMask(), 0u);  // the container's default
}

// A signal only in channels 7 and 8 is measured in every container with
// eight channels, and only left out where the container says the channel is
// an LFE.
struct SeventhAndEighth {
    ContainerFile file;
    std::vector<int> playing;  // from 0
    bool heard;
};

class ChannelsPastTheSixth : public ContainerChannelsTest, public ::testing::WithParamInterface<SeventhAndEighth> {};

TEST_P(ChannelsPastTheSixth, AreMeasuredUnlessTheContainerSaysLfe) {
    const SeventhAndEighth& c = GetParam();
    const std::vector<short> pcm = onlyIn(programme(c.file.channels), c.file.channels, c.playing);
    const FileMeasurement file = measureAudioFile(write(c.file, pcm));
    EXPECT_EQ(std::isfinite(file.result.integratedLufs), c.heard) << c.file.name << ": " << file.result.integratedLufs;
    EXPECT_TRUE(file.layout.unmeasuredChannels().empty()) << c.file.name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChannelsPastTheSixth,
    ::testing::Values(SeventhAndEighth{{"plain.wav", wav, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"plain.w64", SF_FORMAT_W64 | pcm16, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"mapped.rf64", SF_FORMAT_RF64 | pcm16, 8, {L, R, C, LFE, RL, RR, SL, SR}},
                                       {6, 7}, true},
                      SeventhAndEighth{{"rfc.flac", flac, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"vorbis.ogg", vorbis, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"opus.opus", opus, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"eight.caf", caf, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"eight.aiff", aiff, 8, {}}, {6, 7}, true},
                      SeventhAndEighth{{"ten.wav", wav, 10, {}}, {6, 7}, true},
                      // The LFE is the last of Vorbis's 7.1 and of this CAF layout.
                      SeventhAndEighth{{"vorbis-lfe.ogg", vorbis, 8, {}}, {7}, false},
                      SeventhAndEighth{{"lfe-last.caf", caf, 6, {L, C, R, RL, RR, LFE}}, {5}, false}));

}  // namespace
}  // namespace phonalis

// libvorbisenc 1.3.7 leaks a block in vorbis_encode_setup_init when it encodes
// six channels at its best quality (the Vorbis 5.1 file above). Leaks whose
// stacks reach only into the system's codec libraries are theirs; the
// sanitizer build reports every other (this test binary is one program).
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisenc.so\n"; }
