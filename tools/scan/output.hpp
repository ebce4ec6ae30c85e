#pragma once

#include <string>
#include <string_view>

namespace phonalis::scan {

// Exit status when the results could not be written out (standard output or
// an output file): "cannot write output: <reason>".
inline constexpr int exitOutputFailed = 3;

// Writes text to a file descriptor (standard output) as it comes, and keeps
// the first failure instead of throwing: after one, nothing more is written.
class OutputStream {
public:
    explicit OutputStream(int fd) : fd_(fd) {}

    void write(std::string_view text);
    // Closes the descriptor, which reports errors that a file system delays.
    void close();

    bool failed() const noexcept { return !reason_.empty(); }
    // strerror of the failure, e.g. "No space left on device".
    const std::string& reason() const noexcept { return reason_; }

private:
    int fd_;
    std::string reason_;
};

// A file written beside its target under a temporary name and renamed onto
// it by commit(), so that the target is either untouched or complete. Until
// then the temporary file is removed by the destructor, and by a second
// SIGINT (see interrupt.hpp). An existing target that is not a regular file
// (a device, a pipe) is written directly. Failures throw std::runtime_error
// with strerror's text.
class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text);
    void commit();

private:
    void discard() noexcept;

    std::string target_;
    std::string temporary_;  // empty when writing the target directly
    int fd_ = -1;
};

}  // namespace phonalis::scan
