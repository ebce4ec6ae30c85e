#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <phonalis/file_transaction.hpp>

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
// it by commit() (phonalis::FileTransaction: flushed, then renamed), so that
// the target is either untouched or complete. Until then the temporary is
// removed by the destructor, and by a signal that ends the scan (see
// interrupt.hpp). An existing target that is not a regular file (a device, a
// pipe) is written directly. Failures throw std::runtime_error with the reason.
class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text);
    // What the temporary holds, read back from the disk (empty when the
    // target is written directly).
    std::string readBack() const;
    void commit();

private:
    std::string target_;
    std::optional<FileTransaction> transaction_;
    int fd_ = -1;  // the target itself, when it is not a regular file
};

}  // namespace phonalis::scan
