#pragma once

// Figures as text, the same in every document the library and the scanner
// write.

#include <string>
#include <string_view>

#include "phonalis/export.hpp"

namespace phonalis {

// The shortest text that reads back as the same double: "inf" and "-inf" for
// the infinities, empty for NaN (not measured).
PHONALIS_API std::string exactNumber(double value);

// A duration on a clock, rounded to tenths of a second: h:mm:ss.s from an
// hour on, m:ss.s below; `unknown` for a duration that is not known (NaN, a
// merged state of several sample rates), negative, or beyond any clock.
PHONALIS_API std::string clockTime(double seconds, std::string_view unknown);

}  // namespace phonalis
