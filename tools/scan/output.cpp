#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "interrupt.hpp"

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
    if (::close(fd_) != 0 && errno != EINTR && errno != EBADF && !failed()) {
        reason_ = std::strerror(errno);
    }
    fd_ = -1;
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw systemError(errno);
        }
        return;
    }
    const std::filesystem::path path(target_);
    const std::string folder = path.parent_path().string();
    const std::string prefix = (folder.empty() ? std::string() : folder + "/") + "." + path.filename().string() +
                               "." + std::to_string(getpid()) + ".";
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = prefix + std::to_string(attempt) + ".tmp";
        setPendingTemporary(temporary_);
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno != EEXIST || attempt == 100)) {
            const int error = errno;
            clearPendingTemporary();
            temporary_.clear();
            throw systemError(error);
        }
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        clearPendingTemporary();
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void OutputFile::write(std::string_view text) {
    if (const int error = writeAll(fd_, text); error != 0) {
        discard();
        throw systemError(error);
    }
}

void OutputFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        discard();
        throw systemError(error);
    }
    if (temporary_.empty()) {
        return;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        throw systemError(error);
    }
    clearPendingTemporary();
    temporary_.clear();
}

}  // namespace phonalis::scan
