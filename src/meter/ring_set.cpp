#include "meter/ring_set.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace phonalis::detail {

namespace {
constexpr std::align_val_t pageAlignment{4096};
}

void RingSet::Free::operator()(double* p) const noexcept { ::operator delete[](p, pageAlignment); }

RingSet::RingSet(std::size_t channels, std::uint64_t frames) : channels_(channels), frames_(frames) {
    if (channels == 0) {
        return;
    }
    // Whole pages per ring, and one page more for the staggered starts: the
    // largest power of two of cache lines that puts every ring's start at its
    // own place within a page.
    strideDoubles_ = (static_cast<std::size_t>(frames) + pageDoubles - 1) / pageDoubles * pageDoubles;
    const std::size_t lines = pageDoubles / lineDoubles;
    std::size_t step = lines;
    while (step > 1 && step * channels > lines) {
        step /= 2;
    }
    staggerDoubles_ = step * lineDoubles;
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double) - pageDoubles;
    if (strideDoubles_ > limit / channels) {
        throw std::bad_alloc();
    }
    const std::size_t total = channels * strideDoubles_ + pageDoubles;
    auto* p = static_cast<double*>(::operator new[](total * sizeof(double), pageAlignment));
    std::fill_n(p, total, 0.0);
    storage_.reset(p);
}

std::vector<std::vector<double>> RingSet::contents() const {
    std::vector<std::vector<double>> out;
    out.reserve(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        const std::span<const double> ring = (*this)[c];
        out.emplace_back(ring.begin(), ring.end());
    }
    return out;
}

}  // namespace phonalis::detail
