#pragma once

#include <string>

namespace phonalis::detail {

// Why the file at `path` cannot be opened for reading, in the user's terms:
// "no such file", "permission denied (no access to the folder ...)", "is a
// folder", "empty file", or the system's reason; empty when it can be read.
std::string unreadableReason(const std::string& path);

}  // namespace phonalis::detail
