#pragma once

#include <optional>
#include <string>

namespace phonalis::detail {

// Why a file cannot be opened for reading: the errno value of the cause and
// the reason in the user's terms.
struct Unreadable {
    int error = 0;
    std::string reason;
};

// "no such file", "permission denied (no access to the folder ...)", "is a
// folder", "empty file", or the system's reason; nothing when the file at
// `path` can be opened for reading.
std::optional<Unreadable> unreadable(const std::string& path);

// The system's reason for errno value `error`, starting in lower case.
std::string systemReason(int error);

// unreadable(path)'s reason, or empty when the file can be read.
std::string unreadableReason(const std::string& path);

}  // namespace phonalis::detail
