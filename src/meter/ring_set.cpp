#include "meter/ring_set.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include <sys/mman.h>

namespace phonalis::detail {

namespace {

constexpr std::align_val_t pageAlignment{4096};

// Ring sets of at least this many bytes are mapped from the system in whole
// huge pages where it has them: a programme's rings of several megabytes are
// then zeroed by the kernel a huge page at a time instead of page by page in
// thousands of faults. Under AddressSanitizer everything comes from the
// allocator, which the sanitizer watches.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t mappedFrom = std::numeric_limits<std::size_t>::max();
#else
constexpr std::size_t mappedFrom = std::size_t{2} << 20;
#endif
constexpr std::size_t hugePage = std::size_t{2} << 20;

// `bytes` (a multiple of the huge page) of zeroed memory starting on a huge
// page, or null.
void* mapZeroed(std::size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::size_t head = (hugePage - address % hugePage) % hugePage;
    if (head > 0) {
        munmap(p, head);
    }
    if (hugePage - head > 0) {
        munmap(static_cast<char*>(p) + head + bytes, hugePage - head);
    }
    void* start = static_cast<char*>(p) + head;
    madvise(start, bytes, MADV_HUGEPAGE);
    return start;
}

}  // namespace

void RingSet::Free::operator()(double* p) const noexcept {
    if (mapped > 0) {
        munmap(p, mapped);
    } else {
        ::operator delete[](p, pageAlignment);
    }
}

RingSet::RingSet(std::size_t channels, std::uint64_t frames) : channels_(channels), frames_(frames) {
    if (channels == 0 || frames == 0) {
        return;  // nothing to hold: no storage, empty rings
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
    const std::size_t bytes = total * sizeof(double);
    if (bytes >= mappedFrom && bytes <= limit * sizeof(double) - hugePage) {
        const std::size_t mapped = (bytes + hugePage - 1) / hugePage * hugePage;
        if (void* p = mapZeroed(mapped)) {
            storage_ = std::unique_ptr<double[], Free>(static_cast<double*>(p), Free{mapped});
            return;
        }
    }
    auto* p = static_cast<double*>(::operator new[](bytes, pageAlignment));
    std::fill_n(p, total, 0.0);
    storage_ = std::unique_ptr<double[], Free>(p, Free{0});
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
