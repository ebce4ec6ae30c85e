#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "phonalis/export.hpp"

namespace phonalis {

namespace detail {
// Write access to the calculators' fields for the library's own code that
// restores or merges them (src/gating/calculator_access.hpp).
struct CalculatorAccess;
}  // namespace detail

// A block count and the sum of those blocks' energies.
struct CountAndSum {
    std::uint64_t count = 0;
    double sum = 0.0;
};

// The loudness range (LU) and the short-term loudness (LUFS) of the two
// percentiles it lies between: the 10th (low) and the 95th (high) of the
// blocks that pass the -20 LU gate. A range of 0 with both bounds at minus
// infinity when there is nothing to measure.
struct LoudnessRangeBounds {
    double range = 0.0;
    double low = -std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

// Keeps the history of block energies (400 ms gating blocks and 3 s
// short-term blocks) and answers the statistics the meter's queries need.
// Everything in and out is a linear energy or a count, never LUFS. Blocks
// reach a calculator only when they are at or above the absolute gate.
class PHONALIS_API BS1770Calculator {
public:
    virtual ~BS1770Calculator();
    virtual void addBlock(double energy) = 0;
    virtual void addShortTermBlock(double energy) = 0;
    // Keep only the blocks of the last `ms` milliseconds; true when the stored
    // limit changed. Calculators without a history limit answer false.
    virtual bool setMaxHistory(std::size_t ms);
    virtual CountAndSum blockCountAndSum() const = 0;
    virtual CountAndSum loudness(double relativeGate) const = 0;
    virtual double medianLoudness(double relativeGate) const = 0;
    virtual double ungatedMedianLoudness() const = 0;
};

}  // namespace phonalis
