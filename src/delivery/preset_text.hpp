#pragma once

// Numbers in the texts of presets and verdicts: a decimal point in every
// locale and the typographic minus (U+2212).

#include <string>

namespace phonalis {

// `value` with `decimals` decimals.
std::string figureText(double value, int decimals);
// A limit as written: one decimal, or as many as it takes to read back as the
// same number (0.25 stays 0.25).
std::string limitText(double value);

}  // namespace phonalis
