/*
 * Finds the two loudness values that bound the loudness range, by gating the block energies twice
 * and picking two ranks from the sorted rest.
 */
#include "range_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <phonalis/phonalis.hpp>

namespace phonalis::scan {

RangeBounds rangeBounds(std::vector<double> energies) {
    // The negated test drops NaN as well, which would break the sort.
    std::erase_if(energies, [](double e) { return !(e >= absoluteGateEnergy); });
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (energies.empty()) {
        return {none, none};
    }
    std::sort(energies.begin(), energies.end());

    double sum = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= energies.size(); i += 4) {
        sum += (energies[i] + energies[i + 1]) + (energies[i + 2] + energies[i + 3]);
    }
    for (; i < energies.size(); ++i) {
        sum += energies[i];
    }
    const double gate = (sum / static_cast<double>(energies.size())) * rangeGateFactor;
    // The ascending order makes the blocks that pass one run at the end.
    const auto first = std::lower_bound(energies.begin(), energies.end(), gate);
    if (first == energies.end()) {
        return {none, none};
    }
    // With 21 blocks last is 20, giving positions 2 and 19; a single block gives 0 for both, so
    // low equals high.
    const double last = static_cast<double>(energies.end() - first - 1);
    const auto lo = std::lround(last * 0.1);
    const auto hi = std::lround(last * 0.95);
    return {energyToLoudness(first[lo]), energyToLoudness(first[hi])};
}

}  // namespace phonalis::scan
