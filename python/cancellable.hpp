#pragma once

// A write to a user's file run from Python so that Ctrl-C undoes it instead
// of cutting it: the write runs on a native thread while the calling thread
// waits with the interpreter lock released.

#include <atomic>
#include <functional>

namespace phonalis::python {

// Runs `work` on a thread of its own; the calling thread (holding the
// interpreter lock) waits for it, waking every 100 ms to run Python's signal
// handlers. When a handler raises (Ctrl-C: KeyboardInterrupt), `cancel` is
// set, the work is waited for (it undoes its write at its next step: a
// rename or an in-place write under way is finished first) and the
// handler's exception propagates. Otherwise the work's own exception, if
// any, propagates as it would from the calling thread.
void runCancellable(const std::function<void(const std::atomic<bool>& cancel)>& work);

}  // namespace phonalis::python
