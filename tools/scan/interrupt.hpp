#pragma once

#include <atomic>

namespace phonalis::scan {

// SIGINT and SIGTERM only set flags, which the scan reads between blocks and
// between the steps of a write, so that no write is ever cut:
// - the first signal stops the scan: files being measured stop at their next
//   block, no further output is started, a write under way is finished, and
//   what was done is reported (exit status 130, or 143 after a SIGTERM);
// - a second SIGINT, or a SIGTERM, also cancels the write under way: it is
//   undone at its next step (the file it would replace is left as it was);
// - one more signal after that ends the process at once, removing the
//   temporary files of unfinished writes, unless a step that must not be cut
//   (a rename, a write in place) holds signals off, which then ends first.
void installInterruptHandler();

// Set by the first signal; safe to read from any thread.
const std::atomic<bool>& interruptRequested() noexcept;
// Set by a second SIGINT or by SIGTERM: the write under way is to be undone.
const std::atomic<bool>& writeCancelRequested() noexcept;
// 143 once a SIGTERM arrived, else 130.
int interruptedStatus() noexcept;

inline constexpr int exitInterrupted = 130;
inline constexpr int exitTerminated = 143;

}  // namespace phonalis::scan
