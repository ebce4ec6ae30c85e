// Normalisation with the true-peak limiter: passes of gain, limiting and
// measurement until the result reaches the target.

#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonalis/energy.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/normalisation.hpp"
#include "signal/frame_access.hpp"

namespace phonalis {

namespace {

// The limiter fed block by block, its delay taken out: the first latency()
// frames it writes (the silence before the input) are dropped, and flush()
// gives the last ones.
template <typename T>
class AlignedPass {
public:
    // `toDrop_` is initialised from `limiter_`, which works because `limiter_` is declared first.
    // `output` is kept by reference and must outlive the pass; `roles` is read only here, and an
    // empty list leaves the meter's channels as constructed.
    AlignedPass(ChannelCount channels, SampleRate rate, const TruePeakLimiterOptions& options,
                const std::vector<Channel>& roles, const LimitedOutput<T>& output)
        : limiter_(channels, rate, options),
          meter_(channels, rate, Mode::Global | Mode::TruePeak),
          output_(output),
          channels_(static_cast<std::size_t>(channels.value())),
          toDrop_(limiter_.latency()) {
        for (std::size_t c = 0; c < roles.size(); ++c) {
            meter_.setChannel(static_cast<std::uint32_t>(c), roles[c]);
        }
    }

    // The limiter writes as many frames as it is given, late by the latency, so the scratch needs
    // room for exactly this block. It is reused by the next call: the pointer handed to the output
    // holds only during that call.
    void add(FrameData block, std::uint64_t frames) {
        scratch_.resize(static_cast<std::size_t>(frames) * channels_);
        limiter_.process(block, frames, scratch_.data());
        emit(frames);
    }

    // Must follow the last add() and come before the meter or statistics are read, or the last
    // latency() frames are missing from both.
    void finish() {
        scratch_.resize(static_cast<std::size_t>(limiter_.latency()) * channels_);
        limiter_.flush(scratch_.data());
        emit(limiter_.latency());
    }

    const TruePeakLimiter& limiter() const { return limiter_; }
    const detail::Meter& meter() const { return meter_; }

private:
    // The drop may span several blocks. With a latency of 300 and two blocks of 200, the first is
    // dropped whole, the second loses 100 and passes on 100, and the flush passes on 300: 400
    // frames out for 400 in. The meter sees exactly the frames that the output receives.
    void emit(std::uint64_t frames) {
        const std::uint64_t drop = frames < toDrop_ ? frames : toDrop_;
        toDrop_ -= drop;
        const T* first = scratch_.data() + drop * channels_;
        if (frames > drop) {
            meter_.addFrames(FrameData(first), frames - drop);
            if (output_) {
                output_(first, frames - drop);
            }
        }
    }

    TruePeakLimiter limiter_;
    detail::Meter meter_;
    const LimitedOutput<T>& output_;
    std::size_t channels_;
    std::uint64_t toDrop_;
    std::vector<T> scratch_;
};

std::string decimal(double value, int digits = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// `atLeast` marks a figure worked out before any pass, which is a lower bound; after a pass the
// figure is the reduction measured. With 6.04 dB needed and 6 dB allowed, both would print as 6.0,
// so they are shown as 6.04 and 6.00.
std::string refusalFor(const LimitedNormalisationOptions& o, double needed, bool atLeast) {
    // Two digits where one would show the limit as what it refuses.
    const int digits = decimal(needed) == decimal(o.maxReductionDb) ? 2 : 1;
    return "reaching " + decimal(o.targetLufs) + " LUFS under " + decimal(o.ceilingDbtp) + " dBTP needs " +
           (atLeast ? "at least " : "") + decimal(needed, digits) + " dB of limiting, more than the " +
           decimal(o.maxReductionDb, digits) + " dB allowed";
}

TruePeakLimiterOptions limiterOptions(const LimitedNormalisationOptions& o, double gainDb) {
    TruePeakLimiterOptions l;
    l.ceilingDbtp = o.ceilingDbtp;
    l.gainDb = gainDb;
    l.lookAheadMs = o.lookAheadMs;
    l.releaseMs = o.releaseMs;
    return l;
}

template <typename T>
LimitedNormalisation search(const ProgrammeReplay& programme, ChannelCount channels, SampleRate rate,
                            const ProgrammeResult& measured, const LimitedNormalisationOptions& o,
                            const LimitedOutput<T>& output) {
    // Written as a negated comparison so that NaN is refused too; the loudness check below does
    // the same.
    if (!(o.maxReductionDb >= 0.0)) {
        throw std::invalid_argument("normaliseWithLimiter: maxReductionDb must be 0 dB or more");
    }
    if (!(o.targetLufs >= -70.0 && o.targetLufs <= 0.0)) {
        throw std::invalid_argument("normaliseWithLimiter: targetLufs must be -70 to 0 LUFS");
    }
    if (!o.roles.empty() && o.roles.size() != static_cast<std::size_t>(channels.value())) {
        throw std::invalid_argument("normaliseWithLimiter: one role per channel, or none");
    }
    LimitedNormalisation result;
    // A programme too short to measure, or with no finite loudness, gives no gain to work from. No
    // pass runs and the output is never called, so the caller has to copy the input itself.
    if (measured.tooShort || !std::isfinite(measured.integratedLufs)) {
        result.unchanged = true;
        return result;
    }
    // The limiter takes at least what the highest peak stands above the
    // ceiling once gained; further passes only raise the gain.
    double gainDb = o.targetLufs - measured.integratedLufs;
    // For example, a programme at -20 LUFS peaking at -1 dBTP, with a target of -14 and a ceiling
    // of -1, gets 6 dB of gain and needs at least 6 dB of limiting.
    const double needed = measured.truePeakDbtp + gainDb - o.ceilingDbtp;
    // The limiter's options are checked before anything is refused or run.
    (void)TruePeakLimiter(channels, rate, limiterOptions(o, gainDb));
    if (needed > o.maxReductionDb) {
        result.refusal = refusalFor(o, needed, true);
        return result;
    }
    double previousGain = 0.0;
    double previousLoudness = 0.0;
    for (int pass = 1; pass <= limitedNormalisationPasses; ++pass) {
        // Each pass starts from a fresh limiter and meter and replays the whole programme, so the
        // replay must give the same frames each time. The output receives the stream again from
        // its first frame, and the last pass is the one that counts.
        AlignedPass<T> run(channels, rate, limiterOptions(o, gainDb), o.roles, output);
        programme([&](FrameData block, std::uint64_t frames) { run.add(block, frames); });
        run.finish();
        result.gainDb = gainDb;
        result.passes = pass;
        result.limiter = run.limiter().statistics();
        result.integratedLufs = run.meter().loudnessGlobal();
        result.truePeakDbtp = amplitudeToDb(run.meter().truePeak());
        // The reduction measured can exceed the first estimate, as later passes raise the gain. By
        // now the output has already received this pass, and the result keeps its figures beside
        // the refusal.
        if (result.limiter.maxReductionDb > o.maxReductionDb) {
            result.refusal = refusalFor(o, result.limiter.maxReductionDb, false);
            return result;
        }
        const double missing = o.targetLufs - result.integratedLufs;
        // The last pass is accepted even when it misses the aim; `integratedLufs` then shows how
        // far it came.
        if (std::fabs(missing) <= limitedNormalisationAimLu || pass == limitedNormalisationPasses) {
            break;
        }
        // Limiting takes back part of each decibel of gain: the next gain
        // follows the slope of the last two passes (at least a fifth, at
        // most all of the step), one decibel per decibel at first.
        double slope = 1.0;
        // With a target of -14, a gain of 6 dB giving -14.8 leads to 6.8 dB. If that gives -14.4,
        // the slope is 0.4 / 0.8 = 0.5 and the missing 0.4 LU becomes a step of 0.8 dB, to 7.6.
        // The lower clamp also covers a zero or negative slope and holds the step to five times
        // what is missing.
        if (pass > 1 && gainDb != previousGain) {
            slope = (result.integratedLufs - previousLoudness) / (gainDb - previousGain);
            slope = slope < 0.2 ? 0.2 : (slope > 1.0 ? 1.0 : slope);
        }
        previousGain = gainDb;
        previousLoudness = result.integratedLufs;
        gainDb += missing / slope;
    }
    return result;
}

// `out` is interleaved, holds `frames` x `channels` samples and must not overlap `data`: a second
// pass reads `data` again after the first has written `out`.
template <typename T>
LimitedNormalisation normaliseArray(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                                    const ProgrammeResult& measured, const LimitedNormalisationOptions& o, T* out) {
    const auto ch = static_cast<std::size_t>(channels.value());
    std::uint64_t at = 0;
    const LimitedOutput<T> output = [&](const T* block, std::uint64_t n) {
        std::copy(block, block + n * ch, out + at * ch);
        at += n;
    };
    const ProgrammeReplay replay = [&](const FrameSink& sink) {
        // Rewinds the write position, so that each pass overwrites the one before instead of
        // running past the end of `out`.
        at = 0;
        sink(data, frames);
    };
    LimitedNormalisation result = search(replay, channels, rate, measured, o, output);
    // Without a pass nothing was written, so the input is copied, converted to T at full scale. A
    // refusal does not come here: `out` is then untouched if no pass ran, or holds the pass that
    // was refused.
    if (result.unchanged) {
        std::visit(
            [&](auto src) {
                for (std::uint64_t f = 0; f < frames; ++f) {
                    for (std::size_t c = 0; c < ch; ++c) {
                        out[f * ch + c] = static_cast<T>(frame::scaled(frame::sampleAt(src, ch, c, f)));
                    }
                }
            },
            data);
    }
    return result;
}

}  // namespace

LimiterStatistics limitProgramme(const ProgrammeReplay& programme, ChannelCount channels, SampleRate rate,
                                 const TruePeakLimiterOptions& options, const LimitedOutput<double>& output) {
    // One pass at the gain given in the options, with no search for a loudness; the meter's
    // figures are not used.
    AlignedPass<double> run(channels, rate, options, {}, output);
    programme([&](FrameData block, std::uint64_t frames) { run.add(block, frames); });
    run.finish();
    return run.limiter().statistics();
}

LimitedNormalisation normaliseWithLimiter(const ProgrammeReplay& programme, ChannelCount channels, SampleRate rate,
                                          const ProgrammeResult& measured, const LimitedNormalisationOptions& options,
                                          const LimitedOutput<double>& output) {
    return search(programme, channels, rate, measured, options, output);
}

// The type of the output sets the type the limiter writes, so the loudness and true peak are
// measured on the float samples delivered, rounding included.
LimitedNormalisation normaliseWithLimiter(const ProgrammeReplay& programme, ChannelCount channels, SampleRate rate,
                                          const ProgrammeResult& measured, const LimitedNormalisationOptions& options,
                                          const LimitedOutput<float>& output) {
    return search(programme, channels, rate, measured, options, output);
}

LimitedNormalisation normaliseWithLimiter(FrameData data, std::uint64_t frames, ChannelCount channels,
                                          SampleRate rate, const ProgrammeResult& measured,
                                          const LimitedNormalisationOptions& options, float* out) {
    return normaliseArray(data, frames, channels, rate, measured, options, out);
}

LimitedNormalisation normaliseWithLimiter(FrameData data, std::uint64_t frames, ChannelCount channels,
                                          SampleRate rate, const ProgrammeResult& measured,
                                          const LimitedNormalisationOptions& options, double* out) {
    return normaliseArray(data, frames, channels, rate, measured, options, out);
}

}  // namespace phonalis
