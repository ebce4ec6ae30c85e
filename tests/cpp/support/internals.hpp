#pragma once

// The library's internals that the tests reach, gathered in one place: the
// meter's record and the access to it, write access to the calculators'
// fields, the signal-path test hook, the floating-point mode guard, and sums
// formed as the library forms them. Tests include this rather than the
// headers under src/ one by one.

#include "gating/calculator_access.hpp"
#include "gating/group_sum.hpp"
#include "meter/impl.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/signal_path_hook.hpp"
#include "signal/worker_pool.hpp"

#include "phonalis/block_list_calculator.hpp"

namespace phonalis::test {

// The block-list calculator of a meter not in Mode::Histogram.
inline const BlockListCalculator& blockList(const detail::Meter& m) {
    return dynamic_cast<const BlockListCalculator&>(*detail::MeterInternals::impl(m).calculator);
}

}  // namespace phonalis::test
