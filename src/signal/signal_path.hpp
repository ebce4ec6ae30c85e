#pragma once

// Which implementation of the per-sample kernels (K-weighting across channels,
// true-peak interpolation) the library runs. Every path computes the same bits;
// they differ only in how many channels or phases advance per instruction.
// The library always runs the best path the CPU offers; only tests and
// benchmarks change it, through signal/signal_path_hook.hpp, to hold each path
// to the plain one.

namespace phonalis::detail {

enum class SignalPath {
    Plain,  // scalar code, one channel and one phase at a time
    Sse2,   // 128-bit vectors: two doubles or four floats per register
    Avx2,   // 256-bit vectors: four doubles or eight floats per register
};

bool signalPathAvailable(SignalPath path) noexcept;
SignalPath bestSignalPath() noexcept;
// The path the kernels run now.
SignalPath signalPath() noexcept;

}  // namespace phonalis::detail
