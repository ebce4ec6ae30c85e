#pragma once

// Test hook: makes the kernels of every meter in the process run `path`, so
// that tests and benchmarks can hold each vector path to the plain one. Only
// they include this header; the library itself never changes the path. A path
// the CPU cannot run is replaced by the best one below it. Not safe while
// another thread is adding frames.

#include "signal/signal_path.hpp"

namespace phonalis::detail {

void setSignalPath(SignalPath path) noexcept;

}  // namespace phonalis::detail
