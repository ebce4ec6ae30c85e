#pragma once

// The per-channel rings of squared K-weighted samples, in one allocation.
//
// The filter writes the same frame position of every channel's ring at once.
// Rings allocated one by one start wherever the allocator puts them, often at
// the same place within a 4 KiB page (every large block comes from its own
// mapping) or 16 bytes off a cache line, and then the channels' stores at the
// same position fall into the same few cache sets and alias each other, which
// made multichannel speed depend on the allocator's history. Here each ring
// starts on a cache line, and ring c at c / channels of a page (in whole cache
// lines) past the page offset of ring 0, so that the channels' positions fall
// into different sets. Large sets are mapped in huge pages (ring_set.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace phonalis::detail {

class RingSet {
public:
    RingSet() = default;
    // `channels` zeroed rings of `frames` doubles; throws std::bad_alloc.
    // Without frames nothing is allocated (and nothing thrown).
    RingSet(std::size_t channels, std::uint64_t frames);

    std::size_t size() const noexcept { return channels_; }
    std::uint64_t frames() const noexcept { return frames_; }
    std::span<double> operator[](std::size_t c) noexcept { return {storage_.get() + offset(c), frames_}; }
    std::span<const double> operator[](std::size_t c) const noexcept {
        return {storage_.get() + offset(c), frames_};
    }

    // Copies of the rings' contents, for comparisons.
    std::vector<std::vector<double>> contents() const;
    bool operator==(const RingSet& other) const { return contents() == other.contents(); }
    bool operator==(const std::vector<std::vector<double>>& other) const { return contents() == other; }

private:
    struct Free {
        std::size_t mapped;  // bytes mapped from the system, or 0: from the allocator
        void operator()(double* p) const noexcept;
    };
    std::size_t offset(std::size_t c) const noexcept { return c * strideDoubles_ + (c * staggerDoubles_) % pageDoubles; }

    static constexpr std::size_t lineDoubles = 64 / sizeof(double);
    static constexpr std::size_t pageDoubles = 4096 / sizeof(double);

    std::unique_ptr<double[], Free> storage_;
    std::size_t channels_ = 0;
    std::uint64_t frames_ = 0;
    std::size_t strideDoubles_ = 0;   // whole pages per ring
    std::size_t staggerDoubles_ = 0;  // whole cache lines
};

}  // namespace phonalis::detail
