#pragma once

#include <vector>

namespace phonalis::scan {

struct RangeBounds {
    double low;   // LUFS
    double high;  // LUFS
};

// The low (10th) and high (95th percentile) short-term loudness between which
// the loudness range of EBU Tech 3342 lies. `energies` are short-term block
// energies; those below the absolute gate (-70 LUFS) are dropped, the rest are
// gated 20 LU below their mean energy, and the percentiles are taken by
// nearest rank (positions lround(0.1 (n - 1)) and lround(0.95 (n - 1)) of the
// n blocks that pass, ascending), as the meter does for the range itself.
// Minus infinity for both when no block passes.
RangeBounds rangeBounds(std::vector<double> energies);

}  // namespace phonalis::scan
