/*
 * Combines several measured programmes into the figures of one album. Both combined() overloads
 * check their lists, collect one result and one calculator per programme, and hand them to
 * albumOf; one starts from live meters, the other from stored results with their states. Peaks,
 * maxima and totals come from the results, while integrated loudness, range and relative gate are
 * computed anew from the pooled calculators. The calculators are borrowed by pointer, so the
 * meters or states must outlive the call.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gating/gated_loudness.hpp"
#include "meter/ring_view.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/programme.hpp"
#include "programme/programme_state.hpp"
#include "programme/range_bounds.hpp"

namespace phonalis {

namespace {

// The album of programmes given by their figures and their calculators, in
// list order: the gating blocks pooled (one relative gate over all, the
// counts and sums of each calculator added in list order, as the meters'
// multi-meter functions add them), the range bounds from the pooled
// short-term blocks, maxima and peaks the largest, frames and durations
// summed. The calculators are a meter's own or a state's copy of them: the
// same contents give the same figures to the last bit.
ProgrammeResult albumOf(const std::vector<ProgrammeResult>& results,
                        const std::vector<const BS1770Calculator*>& calculators, bool histogram) {
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    ProgrammeResult album;
    // Minus infinity is the neutral start for a maximum, so an album whose programmes have no
    // maximum keeps it.
    album.maxMomentaryLufs = album.maxShorttermLufs = minusInfinity;
    album.samplePeak = album.truePeak = 0.0;
    album.durationS = 0.0;
    // The first programme sets the values that the rest are compared with, so the list must not be
    // empty; both callers refuse that beforehand.
    album.channels = results[0].channels;
    album.sampleRate = results[0].sampleRate;
    album.tooShort = true;
    for (const ProgrammeResult& one : results) {
        album.maxMomentaryLufs = std::max(album.maxMomentaryLufs, one.maxMomentaryLufs);
        album.maxShorttermLufs = std::max(album.maxShorttermLufs, one.maxShorttermLufs);
        album.samplePeak = std::max(album.samplePeak, one.samplePeak);
        // std::max(album, NaN) would return the album's value and lose the NaN, so it is tested
        // for explicitly. Once one programme's true peak is NaN, the album's stays NaN.
        album.truePeak = std::isnan(one.truePeak) || std::isnan(album.truePeak) ? std::nan("")
                                                                                : std::max(album.truePeak, one.truePeak);
        album.frames += one.frames;
        album.durationS += one.durationS;
        // Starts true and turns false with the first programme that is long enough, so the album
        // is too short only when every programme is.
        album.tooShort = album.tooShort && one.tooShort;
        // Zero marks a mix. With channel counts 2, 1, 2 the second sets 0, and the third differs
        // from 0 and leaves it there.
        if (one.channels != album.channels) {
            album.channels = 0;
        }
        if (one.sampleRate != album.sampleRate) {
            album.sampleRate = 0;
        }
    }
    // Gating the pooled blocks differs from averaging the programmes' loudness: long programmes
    // weigh more, and blocks of a quiet one can fall below the common gate.
    album.integratedLufs = gatedLoudness(calculators);
    const LoudnessRangeBounds bounds = detail::rangeBounds(calculators, histogram);
    album.loudnessRangeLu = bounds.range;
    album.rangeLowLufs = bounds.low;
    album.rangeHighLufs = bounds.high;
    album.relativeGateLufs = relativeGateLoudness(calculators);
    // Converted from the album's linear peaks once the loop has settled them, so both forms agree
    // and a NaN true peak isn't compared in decibels.
    album.samplePeakDbfs = amplitudeToDb(album.samplePeak);
    album.truePeakDbtp = amplitudeToDb(album.truePeak);
    return album;
}

// `what` names the kind of list entry and `i` its position, as in "state 2 of the list uses
// another calculator than state 0".
[[noreturn]] void refuseMixedCalculators(std::size_t i, const char* what) {
    throw std::invalid_argument("ProgrammeMeter::combined: " + std::string(what) + " " + std::to_string(i) +
                                " of the list uses another calculator than " + what +
                                " 0; measure all with ProgrammeOptions::histogram alike");
}

}  // namespace

ProgrammeResult ProgrammeMeter::combined(const std::vector<const ProgrammeMeter*>& programmes) {
    if (programmes.empty()) {
        throw std::invalid_argument("ProgrammeMeter::combined: the list of programmes is empty");
    }
    for (std::size_t i = 0; i < programmes.size(); ++i) {
        // Tested before anything is read through the pointer. Entry 0 passes here first, so
        // comparing later entries with it is sound.
        if (programmes[i] == nullptr || !programmes[i]->state_) {
            throw std::invalid_argument("ProgrammeMeter::combined: programme " + std::to_string(i) +
                                        " of the list is null or was moved from");
        }
        if (programmes[i]->state_->options.histogram != programmes[0]->state_->options.histogram) {
            refuseMixedCalculators(i, "programme");
        }
    }
    std::vector<ProgrammeResult> results;
    std::vector<const BS1770Calculator*> calculators;
    results.reserve(programmes.size());
    calculators.reserve(programmes.size());
    for (const ProgrammeMeter* programme : programmes) {
        // A finished programme returns its kept figures; an unfinished one is measured as it
        // stands now, without being finished.
        results.push_back(programme->result());
        calculators.push_back(&detail::gatingCalculator(programme->state_->meter));
    }
    return albumOf(results, calculators, programmes[0]->state_->options.histogram);
}

ProgrammeResult ProgrammeMeter::combined(const std::vector<const ProgrammeResult*>& results,
                                         const std::vector<const MeterState*>& states) {
    if (results.empty()) {
        throw std::invalid_argument("ProgrammeMeter::combined: the list of programmes is empty");
    }
    // Entry i of one list belongs to entry i of the other, so unequal lengths can't be paired.
    if (results.size() != states.size()) {
        throw std::invalid_argument("ProgrammeMeter::combined: " + std::to_string(results.size()) + " results and " +
                                    std::to_string(states.size()) + " states; give one state per result");
    }
    std::vector<ProgrammeResult> figures;
    std::vector<const BS1770Calculator*> calculators;
    figures.reserve(results.size());
    calculators.reserve(states.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i] == nullptr || states[i] == nullptr) {
            throw std::invalid_argument("ProgrammeMeter::combined: entry " + std::to_string(i) +
                                        " of the lists is null");
        }
        // The kind tells whether a state holds histogram counts or not; one pooled calculation
        // needs the same kind throughout. states[0] was checked for null in the first pass.
        if (states[i]->kind() != states[0]->kind()) {
            refuseMixedCalculators(i, "state");
        }
        // A copy, because the caller's result is const. Channel peaks and curves are dropped from
        // it since albumOf reads neither, and curves can be long.
        ProgrammeResult one = *results[i];
        one.channelPeaks.clear();
        one.curves.reset();
        figures.push_back(std::move(one));
        calculators.push_back(&states[i]->calculator());
    }
    return albumOf(figures, calculators, states[0]->kind() == MeterState::Kind::Histogram);
}

}  // namespace phonalis
