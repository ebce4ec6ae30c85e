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
