#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <phonalis/file_transaction.hpp>

namespace phonalis::scan {

namespace {

std::atomic<bool> requested{false};
std::atomic<bool> cancelled{false};
std::atomic<bool> terminated{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

void onSignal(int signal) {
    const bool term = signal == SIGTERM;
    if (term) {
        terminated.store(true);
    }
    const bool first = !requested.exchange(true);
    if (first && !term) {
        return;  // stop, finishing the write under way
    }
    if (!cancelled.exchange(true)) {
        return;  // the write under way is undone at its next step
    }
    if (FileTransaction::removeTemporaries()) {
        _exit(terminated.load() ? exitTerminated : exitInterrupted);
    }
}

}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read from a pipe that waits for data returns, so the
    // reader sees the request.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& interruptRequested() noexcept { return requested; }
const std::atomic<bool>& writeCancelRequested() noexcept { return cancelled; }
int interruptedStatus() noexcept { return terminated.load() ? exitTerminated : exitInterrupted; }

}  // namespace phonalis::scan
