// writeNormalisedCopy: the gain (or the limiter's gain), the rounds of
// encoding and measuring until the copy's true peak is at the ceiling, the
// checks and the transaction.

#include "phonalis/normalised_copy.hpp"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "delivery/copy_checks.hpp"
#include "delivery/copy_encoder.hpp"
#include "delivery/copy_layout.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/file_transaction.hpp"
#include "phonalis/normalisation.hpp"

namespace phonalis {

namespace {

constexpr std::uint64_t framesPerBlock = 16384;
// Rounds of encoding when the copy still lands above the ceiling (a lossy
// codec lifts the true peak, rounding adds a little): each lowers the gain by
// the excess and a margin.
constexpr int encodeRounds = 4;
constexpr double marginDb = 0.002;

std::string oneDecimal(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 1).ptr;
    return std::string(text, end);
}

void cancelPoint(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load()) {
        throw WriteCancelled();
    }
}

// The input as the copy reads it: the blocks kept during the measurement, or
// the file decoded again, through the reader that measured it.
struct Source {
    const std::string& path;
    ReaderOptions reader;
    const std::vector<SampleBlock>* kept;
    const std::atomic<bool>* cancel;

    bool decodedAgain() const { return kept == nullptr || kept->empty(); }

    void forEachBlock(const std::function<void(const SampleBlock&)>& consume) const {
        if (!decodedAgain()) {
            for (const SampleBlock& block : *kept) {
                cancelPoint(cancel);
                consume(block);
            }
            return;
        }
        AudioReader input(path, ReaderOptions{reader.reader, reader.tracks, cancel});
        SampleBlock block;
        while (input.read(block, framesPerBlock) > 0) {
            cancelPoint(cancel);
            consume(block);
        }
    }

    ProgrammeReplay replay(int channels) const {
        return [this, channels](const FrameSink& sink) {
            forEachBlock([&](const SampleBlock& block) { sink(block.frameData(0, channels), block.frames); });
        };
    }
};

// How one version of the copy is made: the gained blocks of the input, or
// the limiter's output at the gain found.
struct Encoding {
    double gainDb = 0.0;
    bool limiter = false;
    TruePeakLimiterOptions limiterOptions;
    std::size_t width = 0;   // the variant index of the input's blocks (the limiter's output written in it)
    bool asInt32 = false;    // a 24-bit copy of a file read through GStreamer
    LimiterStatistics statistics;  // of the last version written
};

// Writes one version of the copy to `fd` in `format` with channel map `map`;
// returns the number of integer samples that did not fit.
std::uint64_t encode(const Source& source, const ProgrammeResult& input, int format, const std::vector<int>& map,
                     Encoding& e, int fd) {
    detail::CopyEncoder encoder(fd, format, input.sampleRate, input.channels, map);
    if (e.limiter) {
        e.statistics = limitProgramme(source.replay(input.channels), ChannelCount(input.channels),
                                      SampleRate(input.sampleRate), e.limiterOptions,
                                      [&](const double* frames, std::uint64_t n) {
                                          cancelPoint(source.cancel);
                                          encoder.writeFrames(frames, n, e.asInt32 ? 1 : e.width);
                                      });
    } else {
        source.forEachBlock([&](const SampleBlock& block) { encoder.writeGained(block, e.gainDb, e.asInt32); });
    }
    return encoder.close();
}

// "WAV", "FLAC": the copy's container, for messages.
std::string formatLabel(int format) {
    return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "FLAC" : "WAV";
}

// How the copy of a file read through GStreamer carries `layout` in
// `format` (24-bit FLAC or WAV): a WAV file other than mono or stereo as
// WAVE_FORMAT_EXTENSIBLE with the channel map of the layout's mask bits, a
// FLAC file through its mask comment once written (see encodeInContainer).
struct ContainerLayout {
    int format = 0;
    std::vector<int> map;
};

ContainerLayout containerLayout(const ChannelLayout& layout, int format) {
    const int channels = layout.channels();
    const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    const bool plainOrder = channels <= 2 && (layout.labels() == std::vector<std::string>{"M+000"} ||
                                              layout.labels() == std::vector<std::string>{"M+030", "M-030"});
    ContainerLayout c{format, {}};
    if (!flac && !plainOrder) {
        // A WAVE mask names every channel's position, in the order of its bits.
        c.format = SF_FORMAT_WAVEX | (format & SF_FORMAT_SUBMASK);
        c.map = detail::channelMapOf(layout);
        const std::uint32_t mask = detail::channelMaskOf(layout);
        if (std::find(c.map.begin(), c.map.end(), SF_CHANNEL_MAP_INVALID) != c.map.end() ||
            std::popcount(mask) != channels) {
            throw std::runtime_error("a WAV copy cannot keep the layout " + layout.name() +
                                     ": a WAVE channel mask has no position for some of its channels "
                                     "(--copy-format flac keeps it)");
        }
    }
    return c;
}

// The copy of a file read through GStreamer: encoded, its layout written
// (a FLAC file's mask comment where its default order for the count is not
// the layout), and read back.
std::uint64_t encodeInContainer(const Source& source, const ProgrammeResult& input, const ChannelLayout& layout,
                                int format, Encoding& e, int fd, const std::string& temporary) {
    const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    const ContainerLayout written = containerLayout(layout, format);
    const std::uint64_t clipped = encode(source, input, written.format, written.map, e, fd);
    const auto readBack = [&] { return AudioReader(temporary).layout().labels(); };
    if (flac && readBack() != layout.labels()) {
        detail::writeFlacChannelMask(temporary, detail::channelMaskOf(layout));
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
    return clipped;
}

void checkOptions(const CopyOptions& o) {
    if (!(o.targetLufs >= -70.0 && o.targetLufs <= 0.0)) {
        throw std::invalid_argument("writeNormalisedCopy: targetLufs must be -70 to 0 LUFS");
    }
    if (!(o.ceilingDbtp >= -60.0 && o.ceilingDbtp <= 0.0)) {
        throw std::invalid_argument("writeNormalisedCopy: ceilingDbtp must be -60 to 0 dBTP");
    }
    if (o.limiter && !(o.maxReductionDb >= 0.0 && o.maxReductionDb <= 60.0)) {
        throw std::invalid_argument("writeNormalisedCopy: maxReductionDb must be 0 to 60 dB");
    }
}

// The gain of the copy, and with the limiter its options: the gain found by
// normaliseWithLimiter for the input's own target (a track of an album: the
// loudness the album's gain gives it).
Encoding chooseGain(const CopyOptions& o, const Source& source, const ProgrammeResult& input,
                    const ChannelLayout& layout, NormalisedCopy& copy) {
    const ProgrammeResult& basis = o.album != nullptr ? *o.album : input;
    const NormalisationGain gain = normalisationGain(basis, o.targetLufs, o.ceilingDbtp);
    copy.albumGain = o.album != nullptr;
    copy.unchanged = gain.unchanged;
    copy.wantedDb = gain.unchanged ? 0.0 : o.targetLufs - basis.integratedLufs;
    Encoding e;
    e.gainDb = gain.gainDb;
    copy.limited = gain.limited;
    if (!o.limiter || gain.unchanged) {
        return e;
    }
    LimitedNormalisationOptions l;
    l.targetLufs = o.album != nullptr ? input.integratedLufs + copy.wantedDb : o.targetLufs;
    l.ceilingDbtp = o.ceilingDbtp;
    l.maxReductionDb = o.maxReductionDb;
    l.lookAheadMs = o.lookAheadMs;
    l.releaseMs = o.releaseMs;
    l.roles = o.roles.empty() ? layout.roles() : o.roles;
    if (!(l.targetLufs >= -70.0 && l.targetLufs <= 0.0)) {
        throw std::runtime_error("the album's gain would take this track to " + oneDecimal(l.targetLufs) +
                                 " LUFS, outside -70 to 0 LUFS");
    }
    const LimitedNormalisation r = normaliseWithLimiter(source.replay(input.channels), ChannelCount(input.channels),
                                                        SampleRate(input.sampleRate), input, l);
    if (!r.refusal.empty()) {
        throw LimitingRefused(r.refusal);
    }
    if (r.unchanged) {
        return e;
    }
    copy.limited = false;
    copy.limiter = true;
    copy.passes = r.passes;
    e.gainDb = r.gainDb;
    e.limiter = true;
    e.limiterOptions.ceilingDbtp = o.ceilingDbtp;
    e.limiterOptions.gainDb = r.gainDb;
    e.limiterOptions.lookAheadMs = o.lookAheadMs;
    e.limiterOptions.releaseMs = o.releaseMs;
    return e;
}

// Lowers the gain by `stepDb` for the next round (with the limiter its
// ceiling too, since the limiter holds the peaks at its ceiling whatever the
// gain before it).
void lower(Encoding& e, NormalisedCopy& copy, double stepDb) {
    e.gainDb -= stepDb;
    if (e.limiter) {
        e.limiterOptions.gainDb -= stepDb;
        e.limiterOptions.ceilingDbtp = std::max(e.limiterOptions.ceilingDbtp - stepDb, -60.0);
    } else {
        copy.limited = true;
    }
}

}  // namespace

NormalisedCopy writeNormalisedCopy(const std::string& input, const std::string& output, const CopyOptions& o) {
    checkOptions(o);
    struct stat in {};
    struct stat out {};
    if (stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        throw std::invalid_argument("writeNormalisedCopy: the output is the input file itself");
    }
    ReaderOptions reader{o.reader.reader, o.reader.tracks, nullptr};
    if (reader.reader == ReaderChoice::Auto) {
        reader.reader = readerFor(input, reader);
    }
    std::optional<FileMeasurement> own;
    if (o.measured == nullptr) {
        ProgrammeOptions measuring;
        measuring.roles = o.layout ? o.layout->roles() : o.roles;
        FileMeasurementHooks hooks;
        hooks.stop = o.cancel;
        hooks.reader = reader;
        own.emplace(measureAudioFile(input, std::move(measuring), hooks));
    }
    const ProgrammeResult& measured = own ? own->result : *o.measured;
    if (!(measured.truePeakDbtp == measured.truePeakDbtp) && !measured.tooShort &&
        std::isfinite(measured.integratedLufs)) {
        throw std::invalid_argument("writeNormalisedCopy: the input's figures hold no true peak");
    }
    const bool throughGStreamer = reader.reader == ReaderChoice::GStreamer;
    std::optional<ChannelLayout> layout = o.layout;
    if (!layout && own) {
        layout = own->layout;
    }
    std::optional<AudioReader> opened;
    if (!throughGStreamer) {
        opened.emplace(input);
        if (!opened->headerProblem().empty()) {
            throw std::runtime_error("its header does not describe the file, so no copy is made from it: " +
                                     opened->headerProblem());
        }
    }
    if (!layout) {
        layout = opened ? opened->layout() : AudioReader(input, reader).layout();
    }

    const Source source{input, reader, o.samples, o.cancel};
    NormalisedCopy copy;
    copy.decodedAgain = source.decodedAgain();
    Encoding e = chooseGain(o, source, measured, *layout, copy);
    ProgrammeOptions measuring;
    measuring.roles = o.roles;
    const int format = throughGStreamer
                           ? (o.containerFormat == CopyFormat::Wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC) | SF_FORMAT_PCM_24
                           : opened->sndfileFormat();
    const std::vector<int> map = throughGStreamer ? std::vector<int>{} : opened->sndfileChannelMap();
    e.asInt32 = throughGStreamer;
    e.width = throughGStreamer ? 1 : static_cast<std::size_t>(opened->width());

    FileTransaction transaction(output);
    for (int round = 0;; ++round) {
        const std::uint64_t clipped =
            throughGStreamer
                ? encodeInContainer(source, measured, *layout, format, e, transaction.descriptor(),
                                    transaction.temporaryPath())
                : encode(source, measured, format, map, e, transaction.descriptor());
        cancelPoint(o.cancel);
        FileMeasurement again = measureAudioFile(transaction.temporaryPath(), measuring, o.cancel);
        const double over = again.result.truePeakDbtp - o.ceilingDbtp;
        if (clipped == 0 && !(over > 0.0)) {
            if (throughGStreamer) {
                detail::verifyContainerCopy(transaction.temporaryPath(), format, *layout, measured, again.result);
            } else {
                detail::verifyCopy(input, transaction.temporaryPath(), map, again.result, measured.frames);
            }
            copy.loudness = std::move(again.result);
            break;
        }
        if (round + 1 == encodeRounds) {
            throw std::runtime_error("the copy stays above the " + oneDecimal(o.ceilingDbtp) + " dBTP ceiling");
        }
        lower(e, copy, (over > 0.0 ? over : 0.0) + marginDb);
    }
    copy.gainDb = e.gainDb;
    copy.limiterStatistics = e.statistics;
    // Flushed before the last look at the cancel flag, so that a cancel
    // during the flush still undoes the write (commit() reports a failure).
    (void)fsync(transaction.descriptor());
    cancelPoint(o.cancel);
    ReplaceOptions replace;
    replace.keepTimes = false;
    transaction.commit(replace);
    if (!transaction.folderFlushError().empty()) {
        copy.warning = "written, but " + transaction.folderFlushError();
    }
    return copy;
}

}  // namespace phonalis
