#pragma once

#include <atomic>
#include <string>

namespace phonalis::scan {

// Ctrl-C (SIGINT) asks the scan to stop: the first signal only sets a flag
// that the measuring threads read between blocks, so that the finished results
// can still be printed; a second one removes the output file being written,
// if any, and ends the program at once with status 130. SIGTERM, as a batch
// system sends it to a job out of time, does the same at once with status
// 143: no temporary is left behind beside an output.
void installInterruptHandler();

// Set once SIGINT arrived; safe to read from any thread.
const std::atomic<bool>& interruptRequested() noexcept;

// The one temporary output file that a second SIGINT or a SIGTERM removes. Only one output
// file is written at a time.
void setPendingTemporary(const std::string& path);
void clearPendingTemporary() noexcept;

inline constexpr int exitInterrupted = 130;
inline constexpr int exitTerminated = 143;

}  // namespace phonalis::scan
