#pragma once

#include <limits>
#include <span>

#include "phonalis/calculator.hpp"
#include "phonalis/energy.hpp"

namespace phonalis {

// Count and energy sum of the gating blocks of several calculators, added in
// list order.
inline CountAndSum pooledBlocks(std::span<const BS1770Calculator* const> calculators) {
    CountAndSum all;
    for (const BS1770Calculator* calculator : calculators) {
        const CountAndSum part = calculator->blockCountAndSum();
        all.count += part.count;
        all.sum += part.sum;
    }
    return all;
}

// Integrated loudness of the blocks of several calculators taken together:
// one relative gate from all their blocks, then the mean energy of the blocks
// that pass it. Counts and sums run in list order, so a list of one gives
// exactly that calculator's own figure. Minus infinity when nothing passes.
inline double gatedLoudness(std::span<const BS1770Calculator* const> calculators) {
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    const CountAndSum all = pooledBlocks(calculators);
    if (all.count == 0) {
        return minusInfinity;
    }
    const double relativeGate = (all.sum / static_cast<double>(all.count)) * relativeGateFactor;
    CountAndSum gated;
    for (const BS1770Calculator* calculator : calculators) {
        const CountAndSum part = calculator->loudness(relativeGate);
        gated.count += part.count;
        gated.sum += part.sum;
    }
    if (gated.count == 0) {
        return minusInfinity;
    }
    return energyToLoudness(gated.sum / static_cast<double>(gated.count));
}

// The relative gate of the blocks of several calculators taken together, in
// LUFS, summed in list order: 10 LU below their mean energy; -70 (the
// absolute gate) when there are no blocks.
inline double relativeGateLoudness(std::span<const BS1770Calculator* const> calculators) {
    const CountAndSum all = pooledBlocks(calculators);
    if (all.count == 0) {
        return -70.0;
    }
    return energyToLoudness((all.sum / static_cast<double>(all.count)) * relativeGateFactor);
}

}  // namespace phonalis
