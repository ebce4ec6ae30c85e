#pragma once

// Which implementation of the per-sample kernels (K-weighting across channels,
// true-peak interpolation) the library runs. Every path computes the same bits;
// they differ only in how many channels or phases advance per instruction.
// The choice is process-wide, starts at the best path the CPU offers and can
// be changed, so that each path can be held to the plain one.

namespace phonalis::detail {

enum class SignalPath {
    Plain,  // scalar code, one channel and one phase at a time
    Sse2,   // 128-bit vectors: two doubles or four floats per register
    Avx2,   // 256-bit vectors: four doubles or eight floats per register
};

bool signalPathAvailable(SignalPath path) noexcept;
SignalPath bestSignalPath() noexcept;
SignalPath signalPath() noexcept;
// A path the CPU cannot run is replaced by the best one below it.
void setSignalPath(SignalPath path) noexcept;

}  // namespace phonalis::detail
