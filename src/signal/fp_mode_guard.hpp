#pragma once

// Switches the calling thread's SSE unit to flush-to-zero and
// denormals-are-zero for the guard's lifetime and restores the saved control
// state when it ends, also when an exception leaves the scope. The K-weighting
// recursion and the interpolator are defined with this mode in force.

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#define PHONALIS_HAVE_MXCSR 1
#endif

namespace phonalis {

class FpModeGuard {
public:
#ifdef PHONALIS_HAVE_MXCSR
    static constexpr unsigned flushToZero = 0x8000;
    static constexpr unsigned denormalsAreZero = 0x0040;

    FpModeGuard() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | flushToZero | denormalsAreZero); }
    ~FpModeGuard() { _mm_setcsr(saved_); }
#else
    FpModeGuard() noexcept = default;
#endif
    FpModeGuard(const FpModeGuard&) = delete;
    FpModeGuard& operator=(const FpModeGuard&) = delete;

private:
#ifdef PHONALIS_HAVE_MXCSR
    unsigned saved_;
#endif
};

}  // namespace phonalis
