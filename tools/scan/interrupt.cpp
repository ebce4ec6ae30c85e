#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace phonalis::scan {

namespace {

std::atomic<bool> requested{false};
// Written by the main thread before `pending` is set, read by the handler
// only while it is set.
char pendingPath[PATH_MAX + 1];
std::atomic<bool> pending{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void removePendingAndExit(int status) {
    if (pending.load()) {
        unlink(pendingPath);
    }
    _exit(status);
}

void onInterrupt(int) {
    if (!requested.exchange(true)) {
        return;
    }
    removePendingAndExit(exitInterrupted);
}

void onTerminate(int) { removePendingAndExit(exitTerminated); }

}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read from a pipe that waits for data returns, so the
    // reader sees the request.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = onTerminate;
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& interruptRequested() noexcept { return requested; }

void setPendingTemporary(const std::string& path) {
    pending.store(false);
    if (path.size() <= PATH_MAX) {
        std::memcpy(pendingPath, path.c_str(), path.size() + 1);
        pending.store(true);
    }
}

void clearPendingTemporary() noexcept { pending.store(false); }

}  // namespace phonalis::scan
