/*
 * Reads rings, roles and weights straight from the meter's record through a stored pointer,
 * copying no samples. Channel indices are not checked here, so callers must keep them below
 * channels().
 */
#include "meter/ring_view.hpp"

#include "meter/impl.hpp"

namespace phonalis::detail {

RingView::RingView(const Meter& meter) noexcept : record_(&MeterInternals::impl(meter)) {}

std::size_t RingView::channels() const noexcept { return record_->audioData.size(); }

std::uint64_t RingView::frames() const noexcept { return record_->audioDataFrames; }

bool RingView::measured(std::size_t c) const noexcept { return record_->channelMap[c] != Channel::Unused; }

double RingView::weight(std::size_t c) const noexcept { return record_->channelWeights[c]; }

std::span<const double> RingView::ring(std::size_t c) const noexcept { return record_->audioData[c]; }

const BS1770Calculator& gatingCalculator(const Meter& meter) noexcept { return *MeterInternals::impl(meter).calculator; }

}  // namespace phonalis::detail
