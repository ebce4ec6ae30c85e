#pragma once

// What the library's own readers see of a meter's record, read-only: its
// rings of squared K-weighted samples (RingView), which a programme
// measurement reads right after the frames were ingested, before later frames
// overwrite them, and its gating calculator (gatingCalculator), which a
// measurement over several meters combines. Neither changes the meter.

#include <cstddef>
#include <cstdint>
#include <span>

#include "phonalis/calculator.hpp"
#include "phonalis/meter.hpp"

namespace phonalis::detail {

// Frame n of the stream since the rings were installed is at position
// n modulo frames() of every channel's ring; only positions written since
// then hold squares (rings handed on from a finished measurement keep its
// values elsewhere). The view refers to the meter's record: it is valid
// while the meter lives, and shows the rings and roles of the moment until
// they change (setChannel, changeParameters, setMaxWindow, reset, a
// programme's finish).
class RingView {
public:
    explicit RingView(const Meter& meter) noexcept;

    std::size_t channels() const noexcept;
    // The length of every ring, in frames (0 once the rings were released).
    std::uint64_t frames() const noexcept;
    // Whether channel `c` is measured (its role is not Channel::Unused), and
    // the weight its squares count with in the loudness.
    bool measured(std::size_t c) const noexcept;
    double weight(std::size_t c) const noexcept;
    // Channel c's ring of frames() squares; unmeasured channels' rings hold
    // nothing of use.
    std::span<const double> ring(std::size_t c) const noexcept;

private:
    const Impl* record_;
};

// The meter's gating calculator: its blocks for the integrated loudness and
// the loudness range.
const BS1770Calculator& gatingCalculator(const Meter& meter) noexcept;

}  // namespace phonalis::detail
