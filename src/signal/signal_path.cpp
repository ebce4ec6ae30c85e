/*
 * Chooses the kernel path from what the CPU supports, once, and keeps the current choice in one
 * process-wide atomic that signalPath() reads and setSignalPath() replaces.
 */
#include "signal/signal_path.hpp"
#include "signal/signal_path_hook.hpp"

#include <atomic>

namespace phonalis::detail {

namespace {

std::atomic<SignalPath>& currentPath() noexcept {
    // Starts at the best path on first use, so no order of static initialisation matters.
    static std::atomic<SignalPath> path{bestSignalPath()};
    return path;
}

}  // namespace

bool signalPathAvailable(SignalPath path) noexcept {
    switch (path) {
        case SignalPath::Plain:
            return true;
#if defined(__x86_64__)
        case SignalPath::Sse2:
            return true;
        case SignalPath::Avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

SignalPath bestSignalPath() noexcept {
    static const SignalPath best = signalPathAvailable(SignalPath::Avx2)   ? SignalPath::Avx2
                                   : signalPathAvailable(SignalPath::Sse2) ? SignalPath::Sse2
                                                                           : SignalPath::Plain;
    return best;
}

SignalPath signalPath() noexcept { return currentPath().load(std::memory_order_relaxed); }

void setSignalPath(SignalPath path) noexcept {
    // Steps down one enumerator at a time, from Avx2 to Sse2 to Plain; Plain is available on every
    // CPU, so the loop ends there.
    while (!signalPathAvailable(path)) {
        path = static_cast<SignalPath>(static_cast<int>(path) - 1);
    }
    currentPath().store(path, std::memory_order_relaxed);
}

}  // namespace phonalis::detail
