#pragma once

// Arguments that stand for presets and judged figures, for check() and report().

#include <pybind11/pybind11.h>

#include <optional>

#include "phonalis/delivery.hpp"
#include "phonalis/programme.hpp"

namespace phonalis::python {

// A phonalis.Preset, or a built-in preset's name (kept in `holder`).
const Preset& presetArgument(const pybind11::handle& preset, std::optional<Preset>& holder);

// The figures of a phonalis.Measurement or of a mapping of its keys (a
// missing figure is NaN, not known); ValueError for a file that was not
// measured, naming `argument`.
ProgrammeResult judgedFigures(const pybind11::handle& measured, const char* argument);

}  // namespace phonalis::python
