#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gating/gated_loudness.hpp"
#include "meter/impl.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/programme.hpp"
#include "programme/programme_state.hpp"
#include "programme/range_bounds.hpp"

namespace phonalis {

namespace {

// The relative gate of the pooled gating blocks, summed in list order as
// loudnessGlobalMultiple sums them; -70 (the absolute gate) without blocks.
double pooledRelativeGate(const std::vector<const detail::Meter*>& meters) {
    std::vector<const BS1770Calculator*> calculators;
    calculators.reserve(meters.size());
    for (const detail::Meter* meter : meters) {
        calculators.push_back(detail::MeterInternals::impl(*meter).calculator.get());
    }
    return relativeGateLoudness(calculators);
}

}  // namespace

ProgrammeResult ProgrammeMeter::combined(const std::vector<const ProgrammeMeter*>& programmes) {
    if (programmes.empty()) {
        throw std::invalid_argument("ProgrammeMeter::combined: the list of programmes is empty");
    }
    for (std::size_t i = 0; i < programmes.size(); ++i) {
        if (programmes[i] == nullptr || !programmes[i]->state_) {
            throw std::invalid_argument("ProgrammeMeter::combined: programme " + std::to_string(i) +
                                        " of the list is null or was moved from");
        }
        if (programmes[i]->state_->options.histogram != programmes[0]->state_->options.histogram) {
            throw std::invalid_argument("ProgrammeMeter::combined: programme " + std::to_string(i) +
                                        " uses another calculator than programme 0; measure all with "
                                        "ProgrammeOptions::histogram alike");
        }
    }
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    ProgrammeResult album;
    album.maxMomentaryLufs = album.maxShorttermLufs = minusInfinity;
    album.samplePeak = album.truePeak = 0.0;
    album.channels = programmes[0]->channels();
    album.sampleRate = programmes[0]->sampleRate();
    album.tooShort = true;
    std::vector<const detail::Meter*> meters;
    meters.reserve(programmes.size());
    for (const ProgrammeMeter* programme : programmes) {
        const ProgrammeResult one = programme->result();
        meters.push_back(&programme->state_->meter);
        album.maxMomentaryLufs = std::max(album.maxMomentaryLufs, one.maxMomentaryLufs);
        album.maxShorttermLufs = std::max(album.maxShorttermLufs, one.maxShorttermLufs);
        album.samplePeak = std::max(album.samplePeak, one.samplePeak);
        album.truePeak = std::isnan(one.truePeak) || std::isnan(album.truePeak) ? std::nan("")
                                                                                : std::max(album.truePeak, one.truePeak);
        album.frames += one.frames;
        album.durationS += one.durationS;
        album.tooShort = album.tooShort && one.tooShort;
        if (one.channels != album.channels) {
            album.channels = 0;
        }
        if (one.sampleRate != album.sampleRate) {
            album.sampleRate = 0;
        }
    }
    album.integratedLufs = detail::Meter::loudnessGlobalMultiple(meters);
    const LoudnessRangeBounds bounds = detail::rangeBounds(meters, programmes[0]->state_->options.histogram);
    album.loudnessRangeLu = bounds.range;
    album.rangeLowLufs = bounds.low;
    album.rangeHighLufs = bounds.high;
    album.relativeGateLufs = pooledRelativeGate(meters);
    album.samplePeakDbfs = album.samplePeak > 0.0 ? 20.0 * std::log10(album.samplePeak) : minusInfinity;
    album.truePeakDbtp = std::isnan(album.truePeak) ? album.truePeak
                         : album.truePeak > 0.0     ? 20.0 * std::log10(album.truePeak)
                                                    : minusInfinity;
    return album;
}

}  // namespace phonalis
