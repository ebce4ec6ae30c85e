#pragma once

// A stream (standard input, a pipe or FIFO, a terminal, a character device)
// read on a thread of its own and handed on through a local socket, so that a
// reader waiting for a stream that sends nothing, or stalls half-way, can be
// stopped: libsndfile blocks in read(2) on the descriptor it is given, which
// nothing short of data or its end wakes. The relay waits for the stream in
// polls of at most 100 ms, looks at the caller's stop flag between them, and
// ends its side of the socket once the stream ends, fails or is stopped;
// libsndfile then reads the end of its data at once.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace phonalis::detail {

class StreamRelay {
public:
    // Takes over `source`, a descriptor open for reading (closed when the
    // relay ends). `stop` may be null: the relay then runs until the stream
    // ends or the relay is destroyed. Throws std::system_error when the
    // socket or the thread cannot be made (`source` is then closed).
    StreamRelay(int source, const std::atomic<bool>* stop);
    // Ends the relay at once and waits for its thread.
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    // The descriptor to read the stream from; whoever takes it closes it.
    int takeReadEnd() noexcept;
    // Waits until the stream has sent data, ended, failed or was stopped.
    void waitForData() const;
    // The stream's first `n` bytes (at most headBytes), once the relay has
    // read them; fewer when the stream ended, failed or was stopped first.
    std::string beginning(std::size_t n) const;

    static constexpr std::size_t headBytes = 16;

    // Why the relay ended its side early: the stop flag was set, or reading
    // the stream failed with errno error() (0 when it did not). Both are
    // settled before the reader sees the end of its data.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    int error() const noexcept { return error_.load(std::memory_order_acquire); }

private:
    void run() noexcept;
    bool stopRequested() const noexcept;
    // Waits for `events` on `fd` (or the relay's end); false once the relay
    // is to end.
    bool waitFor(int fd, short events) noexcept;

    // Keeps the first bytes of the stream for beginning().
    void keepHead(const char* bytes, std::size_t n) noexcept;

    int source_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int wake_ = -1;  // an eventfd that the destructor signals
    const std::atomic<bool>* stop_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> error_{0};
    mutable std::mutex headMutex_;
    mutable std::condition_variable headChanged_;
    char head_[headBytes] = {};
    std::size_t headSize_ = 0;
    bool ended_ = false;  // the relay has ended its side
    std::thread thread_;
};

}  // namespace phonalis::detail
