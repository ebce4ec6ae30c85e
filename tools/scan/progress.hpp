#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace phonalis::scan {

// Progress bars on standard error: one line per file being measured (share of
// its frames done, the time since it began and the time it will still take at
// the pace so far) and one overall line (share of the input bytes done,
// elapsed and remaining time),
// redrawn a few times a second by a thread of its own. A disabled progress
// does nothing; the measuring threads report to it through atomics only.
class Progress {
public:
    Progress(bool enabled, std::vector<std::string> names, std::vector<std::uintmax_t> bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void begin(std::size_t file, std::uint64_t frames);
    void advance(std::size_t file, std::uint64_t frames);
    void end(std::size_t file);

    // Runs `print` (which writes results or messages to the terminal) with the
    // bars cleared; they are drawn again below what it printed.
    void interject(const std::function<void()>& print);

    // Stops redrawing and clears the bars; called by the destructor too.
    void stop();

private:
    struct FileState {
        std::atomic<int> state{0};  // 0 waiting, 1 running, 2 done
        std::atomic<std::uint64_t> total{0};
        std::atomic<std::uint64_t> done{0};
        std::atomic<std::int64_t> began{0};  // steady-clock nanoseconds since the scan started
    };

    void run();
    void draw();
    void clear();
    double fraction(std::size_t file) const;
    double secondsSince(std::int64_t nanoseconds) const;

    bool enabled_;
    std::vector<std::string> names_;
    std::vector<std::uintmax_t> bytes_;
    std::unique_ptr<FileState[]> files_;
    std::chrono::steady_clock::time_point start_;
    int linesDrawn_ = 0;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace phonalis::scan
