/*
 * Works out the gain that brings a measured programme to a target loudness, and applies a gain to
 * samples. normalisationGain works from the measured figures alone. applyGain scales the samples
 * into an output buffer and, given a ceiling, measures the true peak of what it wrote and rewrites
 * at a lower gain while the peak is above it. Its return value is the gain in decibels that the
 * output really has.
 */
#include "phonalis/normalisation.hpp"

#include <cmath>
#include <variant>

#include "phonalis/energy.hpp"
#include "phonalis/meter.hpp"

namespace phonalis {

namespace {


// The sample of channel c in frame f at full scale 1.0.
double sampleAt(const FrameData& data, std::uint64_t f, int c, int channels) {
    // Used by the interleaved layouts, the even indices; the planar ones at odd indices take
    // [c][f] directly.
    const std::uint64_t i = f * static_cast<std::uint64_t>(channels) + static_cast<std::uint64_t>(c);
    switch (data.index()) {
        case 0: return std::get<0>(data)[i];
        case 1: return std::get<1>(data)[c][f];
        case 2: return std::get<2>(data)[i];
        case 3: return std::get<3>(data)[c][f];
        // The factor is 1/32768, so -32768 becomes -1.0 and 16384 becomes 0.5. The 32-bit factor
        // below is 2 to the power -31 in the same way.
        case 4: return std::get<4>(data)[i] * 0.000030517578125;
        case 5: return std::get<5>(data)[c][f] * 0.000030517578125;
        case 6: return std::get<6>(data)[i] * 4.656612873077393e-10;
        default: return std::get<7>(data)[c][f] * 4.656612873077393e-10;
    }
}

template <typename T>
void write(const FrameData& data, std::uint64_t frames, int channels, double gain, T* out) {
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            // The output is interleaved whatever the layout of the input. Each call scales the
            // source samples afresh, so repeated rounds add no rounding to one another; this needs
            // `data` to stay unchanged while `out` is written.
            out[f * static_cast<std::uint64_t>(channels) + static_cast<std::uint64_t>(c)] =
                static_cast<T>(sampleAt(data, f, c, channels) * gain);
        }
    }
}

template <typename T>
double truePeakOf(const T* out, std::uint64_t frames, ChannelCount channels, SampleRate rate) {
    // A fresh meter per call keeps the peak of an earlier, louder round out of this one. It reads
    // the samples after their conversion to T, so that rounding counts too.
    detail::Meter meter(channels, rate, Mode::TruePeak);
    meter.addFrames(FrameData(static_cast<const T*>(out)), frames);
    return meter.truePeak();
}

template <typename T>
double applyGainTo(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate, double gainDb,
                   std::optional<double> ceilingDbtp, T* out) {
    double gain = dbToAmplitude(gainDb);
    write(data, frames, channels.value(), gain, out);
    if (!ceilingDbtp) {
        return gainDb;
    }
    // The ceiling holds in decibels as a caller reads them (20 log10 of the
    // true peak). A few rounds at most: each lowers the gain by the measured
    // excess and a little more.
    const double ceiling = dbToAmplitude(*ceilingDbtp);
    bool lowered = false;
    for (int round = 0; round < 16; ++round) {
        const double peak = truePeakOf(out, frames, channels, rate);
        // Written as a negated comparison so that a NaN peak ends the loop as well.
        if (!(amplitudeToDb(peak) > *ceilingDbtp)) {
            break;
        }
        // With a ceiling of 0.5 and a peak of 0.8 the gain is multiplied by 0.625, less the
        // margin. The margin doubles each round, from 1e-9 to about 3.3e-5 in the sixteenth, so
        // that rounding can't hold the peak just above the ceiling.
        gain *= ceiling / peak * (1.0 - 1e-9 * (1 << round));
        lowered = true;
        write(data, frames, channels.value(), gain, out);
    }
    // An unlowered gain is returned exactly as given, without a trip through amplitude and back.
    return lowered ? amplitudeToDb(gain) : gainDb;
}

}  // namespace

NormalisationGain normalisationGain(const ProgrammeResult& measured, double targetLufs,
                                    std::optional<double> ceilingDbtp) {
    NormalisationGain g;
    // A loudness that isn't finite, such as minus infinity, would give an infinite or NaN gain.
    if (measured.tooShort || !std::isfinite(measured.integratedLufs)) {
        g.unchanged = true;
        return g;
    }
    g.gainDb = targetLufs - measured.integratedLufs;
    // A gain in decibels shifts the peak by the same amount. From -20 to -14 LUFS is +6 dB; a peak
    // of -3 dBTP would then reach +3, so a ceiling of -1 cuts the gain to +2 dB.
    if (ceilingDbtp && measured.truePeakDbtp + g.gainDb > *ceilingDbtp) {
        g.gainDb = *ceilingDbtp - measured.truePeakDbtp;
        g.limited = true;
    }
    return g;
}

double applyGain(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate, double gainDb,
                 std::optional<double> ceilingDbtp, float* out) {
    return applyGainTo(data, frames, channels, rate, gainDb, ceilingDbtp, out);
}

double applyGain(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate, double gainDb,
                 std::optional<double> ceilingDbtp, double* out) {
    return applyGainTo(data, frames, channels, rate, gainDb, ceilingDbtp, out);
}

}  // namespace phonalis
