#pragma once

// The loudness range with its percentile loudness, from the calculators of one
// or several meters, through the library's loudness-range code.

#include <vector>

#include "phonalis/calculator.hpp"
#include "phonalis/meter.hpp"

namespace phonalis::detail {

// Every meter must use the histogram calculator (`histogram`) or every one the
// block list; otherwise std::invalid_argument.
LoudnessRangeBounds rangeBounds(const std::vector<const Meter*>& meters, bool histogram);
// The same from the calculators themselves (a meter's, or a state's copy).
LoudnessRangeBounds rangeBounds(const std::vector<const BS1770Calculator*>& calculators, bool histogram);

}  // namespace phonalis::detail
