#include "normalized_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <variant>

#include <phonalis/audio_tracks.hpp>
#include <phonalis/file_measurement.hpp>
#include <phonalis/file_transaction.hpp>
#include <phonalis/normalisation.hpp>

#include "copy_layout.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "names.hpp"

namespace phonalis::scan {

namespace {

constexpr std::uint64_t framesPerBlock = 16384;
// Rounds of encoding when the copy still lands above the ceiling (a lossy
// codec lifts the true peak, rounding adds a little): each lowers the gain by
// the excess and a margin.
constexpr int encodeRounds = 4;
constexpr double marginDb = 0.002;

// The step, in units of the width libsndfile hands out (16-bit for 8-bit
// formats, 32-bit for 24-bit ones), between two values the file can hold.
double quantumOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_24: return 256.0;
        default: return 1.0;
    }
}

// Writes the gained samples of integer blocks rounded to the nearest value the
// file holds (ties to even), so that libsndfile's own narrowing by shifting is
// exact; counts the samples that would not fit (none at a ceiling below full
// scale: the true peak bounds every sample).
template <typename Int>
std::uint64_t toIntegers(const std::vector<double>& gained, double fullScale, double quantum, std::vector<Int>& out) {
    const double highest = fullScale - quantum;
    const double lowest = -fullScale;
    std::uint64_t clipped = 0;
    out.resize(gained.size());
    for (std::size_t i = 0; i < gained.size(); ++i) {
        double v = std::nearbyint(gained[i] * (fullScale / quantum)) * quantum;
        if (v > highest || v < lowest) {
            ++clipped;
            v = v > highest ? highest : lowest;
        }
        out[i] = static_cast<Int>(v);
    }
    return clipped;
}

// The dwChannelMask of a RIFF WAVE (or RF64) file's WAVE_FORMAT_EXTENSIBLE
// format chunk as its bytes hold it, nullopt without one.
std::optional<std::uint32_t> waveChannelMask(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> mask;
    unsigned char head[12];
    const auto le32 = [](const unsigned char* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    if (pread(fd, head, 12, 0) == 12 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        off_t pos = 12;
        for (int n = 0; n < 4096; ++n) {
            unsigned char chunk[32];
            if (pread(fd, chunk, 8, pos) != 8) {
                break;
            }
            const std::uint32_t size = le32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                if (size >= 24 && pread(fd, chunk + 8, 24, pos + 8) == 24 && chunk[8] == 0xFE && chunk[9] == 0xFF) {
                    mask = le32(chunk + 8 + 20);
                }
                break;
            }
            pos += 8 + static_cast<off_t>(size) + (size & 1);
        }
    }
    close(fd);
    return mask;
}

std::string hexMask(std::uint32_t mask) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", mask);
    return text;
}

void cancelPoint() {
    if (writeCancelRequested().load()) {
        throw WriteCancelled();
    }
}

// Hands the blocks of the file to `consume` in order: those kept during the
// measurement, else decoded again.
template <typename Consume>
void forEachBlock(const FileResult& file, Consume consume) {
    if (!file.samples.empty()) {
        for (const SampleBlock& block : file.samples) {
            consume(block);
        }
        return;
    }
    AudioReader reader(file.path, ReaderOptions{file.reader, file.tracks, &writeCancelRequested()});
    SampleBlock block;
    while (reader.read(block, framesPerBlock) > 0) {
        consume(block);
    }
}

// Writes the file times the gain to `fd` in `format`, from samples of the
// input's own width (or, with `asInt32`, through 32-bit integers, for a
// 24-bit copy of float samples); returns the number of integer samples that
// did not fit.
std::uint64_t encode(const FileResult& file, int format, const std::vector<int>& map, double gainDb, int fd,
                     bool asInt32 = false) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(file.loudness.sampleRate);
    info.channels = static_cast<int>(file.loudness.channels);
    info.format = format;
    SNDFILE* out = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (out == nullptr) {
        throw std::runtime_error(std::string("libsndfile cannot write this format: ") + sf_strerror(nullptr));
    }
    if (!map.empty() && sf_command(out, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map.data()),
                                   static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
        sf_close(out);
        throw std::runtime_error("the copy cannot keep the input's channel layout: libsndfile writes none to "
                                 "this format");
    }
    const ChannelCount channels(info.channels);
    const SampleRate rate(info.samplerate);
    const double quantum = quantumOf(format);
    std::vector<double> gained;
    std::vector<float> floats;
    std::vector<short> shorts;
    std::vector<int> ints;
    std::uint64_t clipped = 0;
    bool written = true;
    try {
        forEachBlock(file, [&](const SampleBlock& block) {
            if (!written) {
                return;
            }
            cancelPoint();
            const std::size_t n = static_cast<std::size_t>(block.frames) * static_cast<std::size_t>(info.channels);
            const FrameData data = block.frameData(0, info.channels);
            const auto frames = static_cast<sf_count_t>(block.frames);
            switch (asInt32 ? 1 : block.samples.index()) {
                case 0:  // 16-bit
                    gained.resize(n);
                    applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained.data());
                    clipped += toIntegers(gained, 32768.0, quantum, shorts);
                    written = sf_writef_short(out, shorts.data(), frames) == frames;
                    break;
                case 1:  // 24- and 32-bit
                    gained.resize(n);
                    applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained.data());
                    clipped += toIntegers(gained, 2147483648.0, quantum, ints);
                    written = sf_writef_int(out, ints.data(), frames) == frames;
                    break;
                case 2:
                    floats.resize(n);
                    applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, floats.data());
                    written = sf_writef_float(out, floats.data(), frames) == frames;
                    break;
                default:
                    gained.resize(n);
                    applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained.data());
                    written = sf_writef_double(out, gained.data(), frames) == frames;
                    break;
            }
        });
    } catch (...) {
        sf_close(out);
        throw;
    }
    const std::string error = written ? std::string() : sf_strerror(out);
    if (sf_close(out) != 0 && written) {
        throw std::runtime_error("closing the copy failed");
    }
    if (!written) {
        throw std::runtime_error("writing failed: " + error);
    }
    return clipped;
}

// The copy checked against its input: the same format, rate, channel count,
// channel layout (and WAV channel mask) and number of frames, and a header
// that describes it.
void verifyCopy(const std::string& input, const std::string& copy, const FileResult& file,
                const std::vector<int>& map, const ProgrammeResult& measured) {
    const AudioReader in(input);
    const AudioReader out(copy);
    if (out.sndfileFormat() != in.sndfileFormat() || out.sampleRate() != in.sampleRate() ||
        out.channels() != in.channels()) {
        throw std::runtime_error("the copy's format (" + out.container() + ", " + out.encoding() + ", " +
                                 std::to_string(out.sampleRate()) + " Hz, " + std::to_string(out.channels()) +
                                 " channels) is not the input's");
    }
    if (!out.headerProblem().empty()) {
        throw std::runtime_error("the copy's header is unsound (" + out.headerProblem() + ")");
    }
    if (out.sndfileChannelMap() != map) {
        throw std::runtime_error("the copy does not keep the input's channel layout");
    }
    if (const auto mask = waveChannelMask(input); mask != waveChannelMask(copy)) {
        throw std::runtime_error("the copy cannot keep the input's channel mask " + hexMask(mask.value_or(0)) +
                                 " (libsndfile writes masks of the 18 standard positions, in their order)");
    }
    if (measured.frames != file.loudness.frames) {
        throw std::runtime_error("the copy holds " + std::to_string(measured.frames) + " frames, the input " +
                                 std::to_string(file.loudness.frames));
    }
}

// "WAV", "FLAC": the copy's container, for messages.
std::string formatLabel(int format) {
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "FLAC" : "WAV";
}

// The copy of a file read through GStreamer, in `format` (24-bit FLAC or
// WAV) with the layout measured: encoded, its layout written (a WAV file's
// channel mask through libsndfile's channel map, a FLAC file's mask comment
// where its default order for the count is not the layout), and read back.
void encodeInContainer(const FileResult& file, int format, double gainDb, int fd, const std::string& temporary,
                       std::uint64_t& clipped) {
    const ChannelLayout& layout = *file.layout;
    const int channels = layout.channels();
    const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    const bool plainOrder = channels <= 2 && (layout.labels() == std::vector<std::string>{"M+000"} ||
                                              layout.labels() == std::vector<std::string>{"M+030", "M-030"});
    int written = format;
    std::vector<int> map;
    if (!flac && !plainOrder) {
        // A WAVE mask names every channel's position, in the order of its bits.
        written = SF_FORMAT_WAVEX | (format & SF_FORMAT_SUBMASK);
        map = channelMapOf(layout);
        const std::uint32_t mask = channelMaskOf(layout);
        if (std::find(map.begin(), map.end(), SF_CHANNEL_MAP_INVALID) != map.end() ||
            std::popcount(mask) != channels) {
            throw std::runtime_error("a WAV copy cannot keep the layout " + layout.name() +
                                     ": a WAVE channel mask has no position for some of its channels "
                                     "(--copy-format flac keeps it)");
        }
    }
    clipped = encode(file, written, map, gainDb, fd, true);
    const auto readBack = [&] { return AudioReader(temporary).layout().labels(); };
    if (flac && readBack() != layout.labels()) {
        writeFlacChannelMask(temporary, channelMaskOf(layout));
    }
    if (const std::vector<std::string> labels = readBack(); labels != layout.labels()) {
        std::string as;
        for (const std::string& label : labels) {
            as += (as.empty() ? "" : ",") + label;
        }
        throw std::runtime_error("a " + formatLabel(format) + " copy cannot keep the layout " + layout.name() +
                                 " (it would read as " + as + ")" +
                                 (flac ? "" : "; --copy-format flac may keep it"));
    }
}

// The copy of a file read through GStreamer checked: its format, rate,
// channels, layout and frames those measured, a header that describes it.
void verifyContainerCopy(const std::string& copy, int format, const FileResult& file,
                         const ProgrammeResult& measured) {
    const AudioReader out(copy);
    const int major = out.sndfileFormat() & SF_FORMAT_TYPEMASK;
    const bool sameMajor = major == (format & SF_FORMAT_TYPEMASK) ||
                           (major == SF_FORMAT_WAVEX && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV);
    if (!sameMajor || (out.sndfileFormat() & SF_FORMAT_SUBMASK) != (format & SF_FORMAT_SUBMASK) ||
        out.sampleRate() != file.loudness.sampleRate || out.channels() != file.loudness.channels) {
        throw std::runtime_error("the copy's format (" + out.container() + ", " + out.encoding() + ", " +
                                 std::to_string(out.sampleRate()) + " Hz, " + std::to_string(out.channels()) +
                                 " channels) is not the one written");
    }
    if (!out.headerProblem().empty()) {
        throw std::runtime_error("the copy's header is unsound (" + out.headerProblem() + ")");
    }
    if (out.layout().labels() != file.layout->labels()) {
        throw std::runtime_error("the copy does not keep the layout " + file.layout->name());
    }
    if (measured.frames != file.loudness.frames) {
        throw std::runtime_error("the copy holds " + std::to_string(measured.frames) + " frames, the input " +
                                 std::to_string(file.loudness.frames));
    }
}

void writeCopy(const FileResult& file, NormalizedCopy& copy, double ceiling,
               const std::optional<ChannelLayout>& layout, int containerFormat) {
    ProgrammeOptions options;
    if (layout) {
        options.roles = layout->roles();
    }
    if (file.reader == ReaderChoice::GStreamer) {
        copy.decodedAgain = file.samples.empty();
        FileTransaction transaction(copy.path);
        for (int round = 0;; ++round) {
            std::uint64_t clipped = 0;
            encodeInContainer(file, containerFormat, copy.gainDb, transaction.descriptor(),
                              transaction.temporaryPath(), clipped);
            cancelPoint();
            FileMeasurement measured = measureAudioFile(transaction.temporaryPath(), options, &writeCancelRequested());
            const double over = measured.result.truePeakDbtp - ceiling;
            if (clipped == 0 && !(over > 0.0)) {
                verifyContainerCopy(transaction.temporaryPath(), containerFormat, file, measured.result);
                copy.loudness = std::move(measured.result);
                break;
            }
            if (round + 1 == encodeRounds) {
                throw std::runtime_error("the copy stays above the " + oneDecimal(ceiling) + " dBTP ceiling");
            }
            copy.gainDb -= (over > 0.0 ? over : 0.0) + marginDb;
            copy.limited = true;
        }
        cancelPoint();
        ReplaceOptions replace;
        replace.keepTimes = false;
        transaction.commit(replace);
        if (!transaction.folderFlushError().empty()) {
            copy.warning = "written, but " + transaction.folderFlushError();
        }
        return;
    }
    const AudioReader input(file.path);
    if (!input.headerProblem().empty()) {
        throw std::runtime_error("its header does not describe the file, so no copy is made from it: " +
                                 input.headerProblem());
    }
    const int format = input.sndfileFormat();
    const std::vector<int>& map = input.sndfileChannelMap();
    copy.decodedAgain = file.samples.empty();
    FileTransaction transaction(copy.path);
    for (int round = 0;; ++round) {
        const std::uint64_t clipped = encode(file, format, map, copy.gainDb, transaction.descriptor());
        cancelPoint();
        FileMeasurement measured = measureAudioFile(transaction.temporaryPath(), options, &writeCancelRequested());
        const double over = measured.result.truePeakDbtp - ceiling;
        if (clipped == 0 && !(over > 0.0)) {
            verifyCopy(file.path, transaction.temporaryPath(), file, map, measured.result);
            copy.loudness = std::move(measured.result);
            break;
        }
        if (round + 1 == encodeRounds) {
            throw std::runtime_error("the copy stays above the " + oneDecimal(ceiling) + " dBTP ceiling");
        }
        copy.gainDb -= (over > 0.0 ? over : 0.0) + marginDb;
        copy.limited = true;
    }
    cancelPoint();
    ReplaceOptions replace;
    replace.keepTimes = false;
    transaction.commit(replace);
    if (!transaction.folderFlushError().empty()) {
        copy.warning = "written, but " + transaction.folderFlushError();
    }
}

}  // namespace

void addNormalizeOptions(CLI::App& app, NormalizeOptions& o) {
    app.add_option("--normalize-to", o.target,
                   "With --output-dir: write a copy of each file gained to this integrated loudness, "
                   "e.g. --normalize-to -16 (default with --preset: its target)")
        ->type_name("LUFS")
        ->check(CLI::Range(-70.0, 0.0));
    app.add_option("--output-dir", o.outputDir,
                   "Folder for the normalised copies (created if missing): DIR/NAME of each input, in its "
                   "format and sample format (files read through GStreamer as FLAC: see --copy-format), the "
                   "gain lowered where the true peak would pass --max-true-peak")
        ->type_name("DIR")
        ->excludes("--merge");
    app.add_flag("--album-gain", o.albumGain,
                 "With --output-dir: one gain for every file, the one that brings the album to the target");
    app.add_option("--copy-memory", o.memoryMib,
                   "With --output-dir: keep up to this much decoded audio in memory for the copies, so that "
                   "each input is decoded once; a file beyond it is decoded again for its copy")
        ->type_name("MiB")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1u << 20));
    app.add_option("--copy-format", o.copyFormat,
                   "With --output-dir: the format of the copies of files read through GStreamer (MP4, MXF, ...): "
                   "24-bit flac (the default) or wav, named after the input with that extension and keeping the "
                   "layout measured; files libsndfile reads are copied in their own format")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"flac", "wav"}));
}

std::optional<NormalizePlan> planNormalizedCopies(const NormalizeOptions& o, const std::vector<std::string>& files,
                                                  const Preset* preset, std::optional<double> maxTruePeak,
                                                  bool noTruePeak, const ReaderOptions& reader,
                                                  std::vector<PlannedOutput>& planned) {
    if (o.outputDir.empty()) {
        if (o.target || o.albumGain || !o.copyFormat.empty()) {
            throw std::invalid_argument(std::string(o.target ? "--normalize-to" : o.albumGain ? "--album-gain"
                                                                                              : "--copy-format") +
                                        " needs --output-dir DIR for the copies");
        }
        return std::nullopt;
    }
    NormalizePlan plan;
    plan.albumGain = o.albumGain;
    const bool wav = o.copyFormat == "wav";
    plan.containerFormat = (wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC) | SF_FORMAT_PCM_24;
    if (o.target) {
        plan.target = *o.target;
    } else if (preset != nullptr && preset->target) {
        plan.target = *preset->target;
    } else if (preset != nullptr && preset->minIntegrated && preset->maxIntegrated) {
        plan.target = (*preset->minIntegrated + *preset->maxIntegrated) / 2.0;
    } else {
        throw std::invalid_argument("--output-dir needs --normalize-to LUFS or a --preset with a target");
    }
    plan.ceiling = maxTruePeak ? *maxTruePeak : preset != nullptr && preset->maxTruePeak ? *preset->maxTruePeak : -1.0;
    if (plan.ceiling > 0.0) {
        throw std::invalid_argument("--max-true-peak: a normalised copy needs a ceiling of at most 0 dBTP, not " +
                                    oneDecimal(plan.ceiling));
    }
    if (noTruePeak) {
        throw std::invalid_argument("--output-dir needs the true peak: leave out --no-true-peak");
    }
    for (const std::string& file : files) {
        if (file == "-") {
            throw std::invalid_argument("--output-dir cannot copy standard input: name the file");
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(o.outputDir, ec);
    if (ec || !std::filesystem::is_directory(o.outputDir)) {
        throw std::runtime_error("--output-dir: cannot create the folder " + printable(o.outputDir) + ": " +
                                 (ec ? ec.message() : std::string("a file of that name exists")));
    }
    for (const std::string& file : files) {
        plan.readers.push_back(readerFor(file, reader));
        std::filesystem::path name = std::filesystem::path(file).filename();
        if (plan.readers.back() == ReaderChoice::GStreamer) {
            name = fittedName(name.stem().string(), wav ? ".wav" : ".flac");
        }
        plan.outputs.push_back((std::filesystem::path(o.outputDir) / name).string());
        planned.push_back({plan.outputs.back(), "--output-dir: the normalised copy of " + printable(file)});
    }
    return plan;
}

void writeNormalizedCopies(const NormalizePlan& plan, std::vector<FileResult>& results, const AlbumResult* album,
                           const std::optional<ChannelLayout>& layout) {
    std::optional<NormalisationGain> albumGain;
    if (plan.albumGain && album != nullptr) {
        albumGain = normalisationGain(album->loudness, plan.target, plan.ceiling);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        FileResult& file = results[i];
        if (!file.ok()) {
            continue;
        }
        NormalizedCopy& copy = file.normalized.emplace();
        copy.path = plan.outputs[i];
        if (interruptRequested().load()) {
            copy.interrupted = true;
            file.samples = {};
            continue;
        }
        copy.albumGain = albumGain.has_value();
        const NormalisationGain gain =
            albumGain ? *albumGain : normalisationGain(file.loudness, plan.target, plan.ceiling);
        const ProgrammeResult& basis = albumGain ? album->loudness : file.loudness;
        copy.wantedDb = gain.unchanged ? 0.0 : plan.target - basis.integratedLufs;
        copy.gainDb = gain.gainDb;
        copy.limited = gain.limited;
        try {
            if (file.reader != plan.readers[i]) {
                throw std::runtime_error(std::string("it was read through ") + std::string(readerName(file.reader)) +
                                         ", not " + std::string(readerName(plan.readers[i])) +
                                         " as when the scan began: has it changed?");
            }
            writeCopy(file, copy, plan.ceiling, layout, plan.containerFormat);
        } catch (const WriteCancelled&) {
            copy.interrupted = true;
        } catch (const MeasurementStopped&) {
            copy.interrupted = true;
        } catch (const std::exception& e) {
            copy.error = e.what();
        }
        file.samples = {};  // written: the memory goes back
    }
}

}  // namespace phonalis::scan
