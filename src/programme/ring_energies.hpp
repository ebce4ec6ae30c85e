#pragma once

// Reads a meter's rings of squared K-weighted samples right after frames were
// ingested, before later frames overwrite them, through the meter's read-only
// RingView (src/meter/ring_view.hpp). The energy of a frame is the
// sum over measured channels, in channel order, of the channel weight times
// the channel's ring value.

#include <cstddef>
#include <cstdint>

#include "meter/ring_view.hpp"
#include "phonalis/meter.hpp"
#include "programme/window_maxima.hpp"

namespace phonalis::detail {

class RingEnergies final : public EnergySource {
public:
    // Frame n of the stream is at ring position n modulo the ring length: the
    // rings must not have been resized since the first frame.
    explicit RingEnergies(const Meter& meter) noexcept;
    explicit RingEnergies(const RingView& view) noexcept;

    double sum(std::uint64_t first, std::uint64_t count) const noexcept override;
    void parts(std::uint64_t first, std::uint64_t count, double* parts) const noexcept override;
    void energies(std::uint64_t first, std::uint64_t count, double* out) const noexcept override;

private:
    static constexpr std::size_t maxChannels = maxChannelCount;
    const double* rings_[maxChannels];
    double weights_[maxChannels];
    std::size_t measured_ = 0;
    std::uint64_t length_;
};

}  // namespace phonalis::detail
