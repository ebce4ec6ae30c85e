#include "phonalis/block_list_calculator.hpp"

#include <bit>
#include <cstdint>
#include <vector>

#include "gating/group_sum.hpp"

namespace phonalis {

namespace {

// Appends at the back, dropping the oldest entry of a full queue; a limit of
// 0 keeps nothing.
void append(std::deque<double>& queue, std::uint64_t limit, double energy) {
    if (limit == 0) {
        return;
    }
    if (queue.size() >= limit) {
        queue.pop_front();
    }
    queue.push_back(energy);
}

// Drops the oldest entries until the queue fits its limit.
void shrinkTo(std::deque<double>& queue, std::uint64_t limit) {
    if (queue.size() > limit) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - limit));
    }
}

}  // namespace

void BlockListCalculator::addBlock(double energy) {
    append(blocks_, maxBlocks_, energy);
}

void BlockListCalculator::addShortTermBlock(double energy) {
    append(shortTermBlocks_, maxShortTermBlocks_, energy);
}

bool BlockListCalculator::setMaxHistory(std::size_t ms) {
    if (ms == maxHistoryMs_) {
        return false;
    }
    maxHistoryMs_ = ms;
    // A 400 ms block starts every 100 ms, so ms / 100 - 3 of them lie wholly
    // within the last ms milliseconds; likewise ms / 100 - 29 blocks of 3 s.
    maxBlocks_ = ms >= 400 ? ms / 100 - 3 : ms / 100;
    shrinkTo(blocks_, maxBlocks_);
    maxShortTermBlocks_ = ms >= 3000 ? ms / 100 - 29 : ms / 100;
    shrinkTo(shortTermBlocks_, maxShortTermBlocks_);
    return true;
}

CountAndSum BlockListCalculator::blockCountAndSum() const {
    return {blocks_.size(), sumInGroupsOfFour(blocks_.begin(), blocks_.end())};
}

// Both gated queries avoid a branch per block, which mispredicts on real
// programmes: a failing block's bits are masked to +0.0, and adding +0.0 to a
// sum that starts at +0.0 leaves it bit for bit unchanged; in the median it
// is written past the end of the passing ones.
CountAndSum BlockListCalculator::loudness(double relativeGate) const {
    CountAndSum result;
    for (const double energy : blocks_) {
        const bool passes = energy >= relativeGate;
        const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(passes);
        result.count += static_cast<std::uint64_t>(passes);
        result.sum += std::bit_cast<double>(std::bit_cast<std::uint64_t>(energy) & mask);
    }
    return result;
}

double BlockListCalculator::medianLoudness(double relativeGate) const {
    std::vector<double> passing(blocks_.size());
    std::size_t n = 0;
    for (const double energy : blocks_) {
        passing[n] = energy;
        n += energy >= relativeGate ? 1 : 0;
    }
    passing.resize(n);
    return medianInPlace(passing);
}

double BlockListCalculator::ungatedMedianLoudness() const {
    std::vector<double> all(blocks_.begin(), blocks_.end());
    return medianInPlace(all);
}

}  // namespace phonalis
