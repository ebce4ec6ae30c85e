/*
 * Folds a list of meter states into one new state and leaves the inputs unchanged. The list is
 * checked in full first, then one pass reduces the scalar values: counts are added with an
 * overflow check, peaks take the maximum, modes are combined with &, and a channel count or sample
 * rate the states disagree on becomes 0. Those results decide whether frames per rate and peaks
 * per channel are filled in. Last, the gating data goes into a newly made calculator of the shared
 * kind.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gating/calculator_access.hpp"
#include "phonalis/meter_state.hpp"
#include "state/state_access.hpp"

namespace phonalis {

namespace {

using detail::MeterStateAccess;

constexpr std::uint64_t maxCount = std::numeric_limits<std::uint64_t>::max();

const char* kindName(MeterState::Kind kind) {
    return kind == MeterState::Kind::Histogram ? "the histogram" : "block lists";
}

// Sums of counts that refuse to wrap around.
std::uint64_t add(std::uint64_t a, std::uint64_t b, const char* what) {
    // The test subtracts because a + b would already have wrapped. With a = 2^64 - 1 the room left
    // is 0, so b = 1 throws and b = 0 passes.
    if (b > maxCount - a) {
        throw std::invalid_argument(std::string("mergeStates: the ") + what + " add up to more than 2^64 - 1");
    }
    return a + b;
}

// Every state's counts add up to at most 2^64 - 1 (the reader refuses more),
// so once the totals are known not to wrap, neither does any bin.
void addHistogram(std::array<std::uint64_t, HistogramCalculator::binCount>& into,
                  const std::array<std::uint64_t, HistogramCalculator::binCount>& counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
        into[i] += counts[i];
    }
}

// The frames of each rate over all states, by ascending rate; none when one
// state's split is unknown. Every sum is at most the total, which is checked.
std::vector<MeterState::RateFrames> framesPerRate(const std::vector<const MeterState*>& states) {
    // The map keeps its keys sorted, which gives the ascending order. States with 48000: 100 and
    // with 44100: 50, 48000: 20 come out as 44100: 50, 48000: 120.
    std::map<long, std::uint64_t> perRate;
    for (const MeterState* s : states) {
        const std::vector<MeterState::RateFrames> own = s->framesPerRate();
        // Leaving out just this state would give a split that falls short of the total frame
        // count.
        if (own.empty()) {
            return {};
        }
        for (const MeterState::RateFrames& r : own) {
            perRate[r.sampleRate] += r.frames;
        }
    }
    std::vector<MeterState::RateFrames> out;
    for (const auto& [rate, frames] : perRate) {
        out.push_back({rate, frames});
    }
    return out;
}

}  // namespace

// Throws std::invalid_argument for an empty list, a null entry, mixed calculator kinds or a count
// that overflows. A state listed twice is counted twice.
MeterState mergeStates(const std::vector<const MeterState*>& states) {
    if (states.empty()) {
        throw std::invalid_argument("mergeStates: the list of states is empty");
    }
    // The null test comes before kind() is called, and the first round covers states[0], which
    // later rounds compare against.
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] == nullptr) {
            throw std::invalid_argument("mergeStates: state " + std::to_string(i) + " of the list is null");
        }
        if (states[i]->kind() != states[0]->kind()) {
            throw std::invalid_argument("mergeStates: state " + std::to_string(i) + " uses " +
                                        kindName(states[i]->kind()) + " but state 0 uses " +
                                        kindName(states[0]->kind()) +
                                        "; states of the two calculator kinds cannot be merged");
        }
    }
    const MeterState& first = *states[0];
    MeterState merged = MeterStateAccess::empty();
    Mode mode = first.mode();
    int channels = first.channels();
    long rate = first.sampleRate();
    std::uint64_t frames = 0;
    double samplePeak = 0.0;
    double truePeak = 0.0;
    for (const MeterState* s : states) {
        mode = mode & s->mode();
        // A 0 stays 0 for the rest of the loop: rates 48000, 44100, 48000 give 48000, then 0, then
        // 0.
        channels = s->channels() == channels ? channels : 0;
        rate = s->sampleRate() == rate ? rate : 0;
        frames = add(frames, s->frames(), "frame counts");
        samplePeak = std::max(samplePeak, s->samplePeak());
        truePeak = std::max(truePeak, s->truePeak());
    }
    // Runs after the loop above has checked the frame total, which the unchecked sums in
    // framesPerRate rely on.
    if (rate == 0) {
        MeterStateAccess::mixedRates(merged) = framesPerRate(states);
    }
    MeterStateAccess::mode(merged) = mode;
    MeterStateAccess::channels(merged) = channels;
    MeterStateAccess::sampleRate(merged) = rate;
    MeterStateAccess::frames(merged) = frames;
    MeterStateAccess::samplePeak(merged) = samplePeak;
    MeterStateAccess::truePeak(merged) = truePeak;
    // Channels can be matched by index only when all states have the same number of them. The loop
    // indexes each state's peak lists up to that number, so they must be at least that long.
    if (channels != 0) {
        std::vector<double>& samplePeaks = MeterStateAccess::samplePeaks(merged);
        std::vector<double>& truePeaks = MeterStateAccess::truePeaks(merged);
        samplePeaks.assign(static_cast<std::size_t>(channels), 0.0);
        truePeaks.assign(static_cast<std::size_t>(channels), 0.0);
        for (const MeterState* s : states) {
            const std::vector<double>& sp = MeterStateAccess::samplePeaks(*s);
            const std::vector<double>& tp = MeterStateAccess::truePeaks(*s);
            for (std::size_t c = 0; c < samplePeaks.size(); ++c) {
                samplePeaks[c] = std::max(samplePeaks[c], sp[c]);
                truePeaks[c] = std::max(truePeaks[c], tp[c]);
            }
        }
    }
    if (first.kind() == MeterState::Kind::Histogram) {
        std::uint64_t blocks = 0;
        std::uint64_t shortTermBlocks = 0;
        // Both totals are added up before any bin is touched, because addHistogram has no overflow
        // check of its own.
        for (const MeterState* s : states) {
            blocks = add(blocks, s->blockCount(), "gating block counts");
            shortTermBlocks = add(shortTermBlocks, s->shortTermBlockCount(), "short-term block counts");
        }
        auto h = std::make_shared<HistogramCalculator>();
        for (const MeterState* s : states) {
            addHistogram(detail::CalculatorAccess::blockHistogram(*h), s->histogram()->blockHistogram());
            addHistogram(detail::CalculatorAccess::shortTermHistogram(*h), s->histogram()->shortTermHistogram());
        }
        MeterStateAccess::setHistogram(merged, std::move(h));
    } else {
        auto b = std::make_shared<BlockListCalculator>();
        for (const MeterState* s : states) {
            // The values are appended in list order. The target is a new calculator, so a deque is
            // never inserted into itself, even when a state is listed twice.
            std::deque<double>& into = detail::CalculatorAccess::blocks(*b);
            std::deque<double>& intoShortTerm = detail::CalculatorAccess::shortTermBlocks(*b);
            into.insert(into.end(), s->blockList()->blocks().begin(), s->blockList()->blocks().end());
            intoShortTerm.insert(intoShortTerm.end(), s->blockList()->shortTermBlocks().begin(),
                                 s->blockList()->shortTermBlocks().end());
        }
        MeterStateAccess::setBlockList(merged, std::move(b));
    }
    return merged;
}

// The pointers refer to elements of the caller's vector and are used only during this call. An
// empty vector is refused by the overload it forwards to.
MeterState mergeStates(const std::vector<MeterState>& states) {
    std::vector<const MeterState*> pointers;
    pointers.reserve(states.size());
    for (const MeterState& s : states) {
        pointers.push_back(&s);
    }
    return mergeStates(pointers);
}

}  // namespace phonalis
