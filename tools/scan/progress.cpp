/*
 * Draws live progress bars on standard error from a background thread while other threads measure.
 * begin, advance and end store figures in per-file atomics, and run calls draw about five times a
 * second to turn them into text. linesDrawn_ records how many rows the last frame took, so the
 * next frame or clear can move the cursor back over them. That count and stopping_ are guarded by
 * mutex_ while the thread runs, which also keeps interject's output from mixing with a frame.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "names.hpp"

namespace phonalis::scan {

namespace {

int terminalWidth() {
    winsize size{};
    // Falls back to 80 columns when standard error is no terminal or reports 20 columns or fewer.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) {
        return size.ws_col;
    }
    return 80;
}

std::string clock(double seconds) {
    // Rounding to whole seconds comes before the split, so 59.6 becomes "1:00" and not "0:60".
    const auto s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

std::string bar(double fraction, int width) {
    // The clamp keeps both repeat counts below from going negative. A fraction of 0.27 in 10
    // columns fills 3.
    const int filled = std::clamp(static_cast<int>(fraction * width + 0.5), 0, width);
    std::string text(1, '[');
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(width - filled), '-');
    text += ']';
    return text;
}

// `text` in `width` columns: cut at the front (keeping whole UTF-8
// sequences) or padded.
std::string fit(std::string text, std::size_t width) {
    std::size_t shown = displayWidth(text);
    if (shown > width) {
        std::size_t start = 0;
        // Whole characters are dropped from the front until the rest and the three dots fit:
        // "abcdefghijkl" in 10 columns becomes "...fghijkl".
        while (start < text.size() && shown + 3 > width) {
            std::size_t next = start + 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 sequence and go together with its first
            // byte.
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
                ++next;
            }
            shown -= displayWidth(std::string_view(text).substr(start, next - start));
            start = next;
        }
        text = "..." + text.substr(start);
        shown += 3;
    }
    // Dropping a character two columns wide can leave the text one short, so padding also applies
    // after a cut. The comparison guards the unsigned subtraction against wrapping.
    text.append(width > shown ? width - shown : 0, ' ');
    return text;
}

}  // namespace

// `bytes` needs an entry for each name, since draw indexes both alike. The thread starts in the
// body, once the members it uses are initialised; a disabled progress has no thread, which stop
// and interject recognise by joinable().
Progress::Progress(bool enabled, std::vector<std::string> names, std::vector<std::uintmax_t> bytes)
    : enabled_(enabled),
      names_(std::move(names)),
      bytes_(std::move(bytes)),
      files_(std::make_unique<FileState[]>(names_.size())),
      start_(std::chrono::steady_clock::now()) {
    if (enabled_) {
        thread_ = std::thread([this] { run(); });
    }
}

// Destroying a std::thread that is still joinable ends the program, so it has to be joined first.
Progress::~Progress() { stop(); }

// Relaxed stores suffice because the values feed the display alone. The drawing thread may see
// them in another order, for instance a running file whose total is still 0, which fraction copes
// with.
void Progress::begin(std::size_t file, std::uint64_t frames) {
    const auto began = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    files_[file].began.store(began.count(), std::memory_order_relaxed);
    files_[file].total.store(frames, std::memory_order_relaxed);
    files_[file].state.store(1, std::memory_order_relaxed);
}

void Progress::advance(std::size_t file, std::uint64_t frames) {
    files_[file].done.fetch_add(frames, std::memory_order_relaxed);
}

void Progress::end(std::size_t file) { files_[file].state.store(2, std::memory_order_relaxed); }

// A second call finds the thread already joined and returns, so calling this before the destructor
// runs does no harm.
void Progress::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // Setting the flag under the lock keeps the wake-up from falling between run's test of it
        // and its wait. The lock must be released before join, because run needs it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    clear();
}

// Erases the rows of the last frame from the bottom up and leaves the cursor where the first one
// began. The caller holds mutex_ or has joined the thread.
void Progress::clear() {
    std::string text;
    for (int i = 0; i < linesDrawn_; ++i) {
        text += "\033[1A\r\033[K";
    }
    linesDrawn_ = 0;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void Progress::interject(const std::function<void()>& print) {
    if (!thread_.joinable()) {
        print();
        return;
    }
    // The lock is held while `print` runs, so no frame is drawn in between. `print` must therefore
    // not call interject or stop, which would wait for this same mutex.
    std::lock_guard lock(mutex_);
    clear();
    print();
}

double Progress::fraction(std::size_t file) const {
    const FileState& f = files_[file];
    switch (f.state.load(std::memory_order_relaxed)) {
        case 2: return 1.0;
        case 1: {
            const auto total = f.total.load(std::memory_order_relaxed);
            // A total of 0 shows as no progress instead of dividing by zero, and the cap covers
            // files that deliver more frames than announced.
            return total == 0 ? 0.0
                              : std::min(1.0, static_cast<double>(f.done.load(std::memory_order_relaxed)) /
                                                  static_cast<double>(total));
        }
        default: return 0.0;
    }
}

double Progress::secondsSince(std::int64_t nanoseconds) const {
    const auto now = std::chrono::steady_clock::now() - start_;
    return std::max(0.0, std::chrono::duration<double>(now - std::chrono::nanoseconds(nanoseconds)).count());
}

void Progress::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        draw();
        // The wait releases the mutex between frames, which gives interject its turn, and ends
        // early when stop sets the flag.
        wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
    }
}

void Progress::draw() {
    // One column stays free so that a full row does not wrap; a wrapped row would upset the cursor
    // moves, which count one row per line.
    const int width = terminalWidth() - 1;
    const int barWidth = std::clamp(width / 3, 10, 40);
    std::string text;
    // Moves up without erasing. Each row is cleared just before it is rewritten, so the bars do
    // not vanish between frames.
    for (int i = 0; i < linesDrawn_; ++i) {
        text += "\033[1A";
    }
    int lines = 0;
    double allBytes = 0.0;
    double doneBytes = 0.0;
    std::size_t finished = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const double f = fraction(i);
        // An empty file counts as one byte, so it still has a share in the overall figure and a
        // list of empty files does not give a sum of 0.
        const double b = static_cast<double>(std::max<std::uintmax_t>(bytes_[i], 1));
        allBytes += b;
        doneBytes += b * f;
        const int state = files_[i].state.load(std::memory_order_relaxed);
        finished += state == 2 ? 1 : 0;
        if (state == 1) {
            const double spent = secondsSince(files_[i].began.load(std::memory_order_relaxed));
            // Assumes the pace so far continues: a quarter done after 10 s gives 10 * 0.75 / 0.25,
            // shown as "0:30".
            const std::string left = f > 0.0 && f < 1.0 ? clock(spent * (1.0 - f) / f) : std::string("-:--");
            char times[96];
            std::snprintf(times, sizeof(times), " %3d%%  %s elapsed  %s left", static_cast<int>(f * 100.0),
                          clock(spent).c_str(), left.c_str());
            const int fileBar = std::clamp(width / 4, 10, 30);
            // The 3 columns are the two brackets of the bar and the space before it. The name gets
            // what remains, but at least 8.
            const auto nameWidth =
                static_cast<std::size_t>(std::max(8, width - fileBar - 3 - static_cast<int>(std::strlen(times))));
            const std::string name = printable(std::filesystem::path(names_[i]).filename().string());
            text += "\r\033[K" + fit(name, nameWidth) + " " + bar(f, fileBar) + times + "\n";
            ++lines;
        }
    }
    const double overall = doneBytes / allBytes;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char summary[128];
    std::snprintf(summary, sizeof(summary), " %3d%%  %zu/%zu files  %s elapsed", static_cast<int>(overall * 100.0),
                  finished, names_.size(), clock(elapsed).c_str());
    std::string line = bar(overall, barWidth) + summary;
    // The first percent gives no estimate, as a tiny share would make it jump about.
    if (overall > 0.01 && overall < 1.0) {
        line += "  " + clock(elapsed * (1.0 - overall) / overall) + " left";
    }
    text += "\r\033[K" + line.substr(0, static_cast<std::size_t>(width)) + "\n";
    ++lines;
    // Lines left over from a taller frame before.
    for (int i = lines; i < linesDrawn_; ++i) {
        text += "\r\033[K\n";
    }
    // Goes back over the blanked rows so the cursor rests just below the last row in use: after 4
    // rows and now 2, two are blanked and two moves up follow.
    if (linesDrawn_ > lines) {
        for (int i = lines; i < linesDrawn_; ++i) {
            text += "\033[1A";
        }
    }
    linesDrawn_ = lines;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace phonalis::scan
