/*
 * Two ways of sending text to a descriptor share one retrying write loop: a stream that remembers
 * its first failure and then goes quiet, and a file that throws. The file picks its route when
 * constructed, either a transaction or a descriptor opened on the target itself, and its other
 * methods branch on which one is set. A caller writes, may read the temporary back, and commits
 * last.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>


namespace phonalis::scan {

namespace {

// Writes all of `text`, retrying after signals and partial writes; the errno
// of a failure, 0 on success.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::runtime_error systemError(int error) { return std::runtime_error(std::strerror(error)); }

}  // namespace

void OutputStream::write(std::string_view text) {
    if (failed()) {
        return;
    }
    if (const int error = writeAll(fd_, text); error != 0) {
        reason_ = std::strerror(error);
    }
}

void OutputStream::close() {
    if (fd_ < 0) {
        return;
    }
    // An earlier write failure keeps its place as the reason. EBADF alone is not reported, so
    // closing a descriptor that was never open does not count as lost output.
    if (::close(fd_) != 0 && errno != EINTR && errno != EBADF && !failed()) {
        reason_ = std::strerror(errno);
    }
    fd_ = -1;
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
    struct stat st {};
    // A missing target, or one that cannot be examined, also takes the transaction route, as does
    // a folder. The direct open has no O_CREAT or O_TRUNC, and on a named pipe it waits for a
    // reader.
    if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw systemError(errno);
        }
        return;
    }
    transaction_.emplace(target_);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void OutputFile::write(std::string_view text) {
    if (const int error = writeAll(transaction_ ? transaction_->descriptor() : fd_, text); error != 0) {
        transaction_.reset();
        throw systemError(error);
    }
}

std::string OutputFile::readBack() const {
    std::string bytes;
    if (!transaction_) {
        return bytes;
    }
    char buffer[65536];
    for (off_t at = 0;;) {
        // Reading at an explicit offset leaves the descriptor's own position alone, so later
        // writes still append.
        const ssize_t n = pread(transaction_->descriptor(), buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw systemError(errno);
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

void OutputFile::commit() {
    if (!transaction_) {
        const int fd = fd_;
        // Cleared before the close, so that the destructor does not close the number again when
        // this throws.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw systemError(errno);
        }
        return;
    }
    ReplaceOptions options;
    options.keepTimes = false;  // a new plot or state is new
    transaction_->commit(options);
    transaction_.reset();
}

}  // namespace phonalis::scan
