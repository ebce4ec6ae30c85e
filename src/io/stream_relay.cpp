/*
 * Copies a source descriptor into a socket pair on a thread of its own, so that a reader gets the
 * other end as a plain descriptor while the first bytes stay available through beginning(). The
 * thread ends at the end of the source, on an error, when the stop flag is set, when the reader
 * closes its end, or when the destructor signals wake_. The head and ended_ are shared under
 * headMutex_; stopped_ and error_ are atomics.
 */
#include "io/stream_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace phonalis::detail {

namespace {

// How long a wait lasts before the stop flag is looked at again.
constexpr int pollMs = 100;
constexpr std::size_t chunkBytes = 65536;

void closeIfOpen(int& fd) noexcept {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

// Owns `source` from the start, even when it throws: no destructor runs then, so each failure
// closes what is open so far. The thread starts last, once every descriptor it uses is set.
StreamRelay::StreamRelay(int source, const std::atomic<bool>* stop) : source_(source), stop_(stop) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        const int e = errno;
        closeIfOpen(source_);
        throw std::system_error(e, std::system_category(), "socketpair");
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int e = errno;
        closeIfOpen(source_);
        closeIfOpen(readEnd_);
        closeIfOpen(writeEnd_);
        throw std::system_error(e, std::system_category(), "eventfd");
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        closeIfOpen(source_);
        closeIfOpen(readEnd_);
        closeIfOpen(writeEnd_);
        closeIfOpen(wake_);
        throw;
    }
}

StreamRelay::~StreamRelay() {
    // wake_ is never read, so it stays readable and each later wait fails at once. It may be
    // closed only after the join, since the thread polls it.
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    closeIfOpen(wake_);
    closeIfOpen(readEnd_);
}

// The caller now has to close the descriptor; the destructor finds -1 and leaves it alone.
int StreamRelay::takeReadEnd() noexcept {
    const int fd = readEnd_;
    readEnd_ = -1;
    return fd;
}

// Call before takeReadEnd(): poll ignores a negative descriptor and would wait forever. The end of
// the stream also wakes it.
void StreamRelay::waitForData() const {
    pollfd ready{readEnd_, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

std::string StreamRelay::beginning(std::size_t n) const {
    // Without this cap the wait could ask for more than the head ever holds.
    n = n < headBytes ? n : headBytes;
    std::unique_lock lock(headMutex_);
    headChanged_.wait(lock, [&] { return headSize_ >= n || ended_; });
    return std::string(head_, headSize_ < n ? headSize_ : n);
}

void StreamRelay::keepHead(const char* bytes, std::size_t n) noexcept {
    std::lock_guard lock(headMutex_);
    for (std::size_t i = 0; i < n && headSize_ < headBytes; ++i) {
        head_[headSize_++] = bytes[i];
    }
    headChanged_.notify_all();
}

bool StreamRelay::stopRequested() const noexcept {
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
}

bool StreamRelay::waitFor(int fd, short events) noexcept {
    for (;;) {
        if (stopRequested()) {
            stopped_.store(true, std::memory_order_release);
            return false;
        }
        pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
        const int n = poll(fds, 2, pollMs);
        if (n < 0 && errno != EINTR) {
            error_.store(errno, std::memory_order_release);
            return false;
        }
        if (n > 0 && fds[1].revents != 0) {
            return false;
        }
        if (n > 0 && fds[0].revents != 0) {
            return true;
        }
    }
}

// Reads only once poll says the stream is readable, so that a descriptor
// shared with other processes (standard input) keeps its blocking mode.
void StreamRelay::run() noexcept {
    char chunk[chunkBytes];
    while (waitFor(source_, POLLIN)) {
        const ssize_t got = read(source_, chunk, sizeof chunk);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            error_.store(errno, std::memory_order_release);
            break;
        }
        if (headSize_ < headBytes) {  // only this thread writes it
            keepHead(chunk, static_cast<std::size_t>(got));
        }
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(got)) {
            if (!waitFor(writeEnd_, POLLOUT)) {
                break;
            }
            // MSG_NOSIGNAL turns a closed reader into an error instead of SIGPIPE. MSG_DONTWAIT
            // returns after a partial send, so a slow reader cannot hold the thread out of reach
            // of the stop flag.
            const ssize_t n = send(writeEnd_, chunk + sent, static_cast<std::size_t>(got) - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n < 0) {
                break;  // the reader has gone: nothing is waiting for the rest
            }
            sent += static_cast<std::size_t>(n);
        }
        if (sent < static_cast<std::size_t>(got)) {
            break;
        }
    }
    // Gives the reader its end of stream, after stopped_ or error_ has been set.
    closeIfOpen(writeEnd_);
    closeIfOpen(source_);
    std::lock_guard lock(headMutex_);
    ended_ = true;
    headChanged_.notify_all();
}

}  // namespace phonalis::detail
