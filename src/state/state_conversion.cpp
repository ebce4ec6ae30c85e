// A block-list state as the histogram state of the same blocks.

#include <cstdint>
#include <deque>
#include <memory>

#include "gating/calculator_access.hpp"
#include "phonalis/meter_state.hpp"
#include "state/state_access.hpp"

namespace phonalis {

namespace {

using detail::CalculatorAccess;
using detail::MeterStateAccess;

// Each energy counted as HistogramCalculator::addBlock and addShortTermBlock
// count it. A state's lists hold no NaN (the meter and the state reader keep
// only energies at or above the absolute gate); one would have no bin.
void count(CalculatorAccess::Histogram& into, const std::deque<double>& energies) {
    for (const double energy : energies) {
        const std::uint64_t bin = HistogramCalculator::binIndex(energy);
        if (bin < HistogramCalculator::binCount) {
            ++into[bin];
        }
    }
}

}  // namespace

MeterState MeterState::toHistogram() const {
    if (histogram_) {
        return *this;
    }
    MeterState converted = *this;
    MeterStateAccess::mode(converted) = mode_ | Mode::Histogram;
    auto h = std::make_shared<HistogramCalculator>();
    count(CalculatorAccess::blockHistogram(*h), blockList_->blocks());
    count(CalculatorAccess::shortTermHistogram(*h), blockList_->shortTermBlocks());
    MeterStateAccess::setHistogram(converted, std::move(h));
    return converted;
}

}  // namespace phonalis
