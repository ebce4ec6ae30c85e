/*
 * Finds out why a path cannot be read by trying it: stat, a folder test, a real open, then the
 * size. The first check that fails decides the error and its reason. The descriptor is closed
 * again, so callers get a diagnosis and no handle.
 */
#include "file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace phonalis::detail {

std::string systemReason(int error) {
    std::string text = std::system_category().message(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

namespace {

// Which folder on the way to `path` may not be searched, for "permission denied".
std::string deniedFolder(const std::string& path) {
    // Starts at 1 to skip a leading slash: "/a/b/c.wav" tests "/a", then "/a/b", and the outermost
    // refused folder is returned.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (access(folder.c_str(), X_OK) != 0 && errno == EACCES) {
            return folder;
        }
    }
    return {};
}

}  // namespace

std::optional<Unreadable> unreadable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, as later calls may overwrite errno.
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            return Unreadable{e, "no such file"};
        }
        if (e == EACCES) {
            const std::string folder = deniedFolder(path);
            return Unreadable{EACCES, folder.empty() ? std::string("permission denied")
                                                     : "permission denied (no access to the folder " + folder + ")"};
        }
        return Unreadable{e, systemReason(e)};
    }
    if (S_ISDIR(st.st_mode)) {
        return Unreadable{EISDIR, "is a folder"};
    }
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        return Unreadable{e, e == EACCES ? "permission denied" : systemReason(e)};
    }
    close(fd);
    // Limited to regular files, as pipes and devices can report size 0 and still deliver data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        return Unreadable{ENODATA, "empty file"};
    }
    return std::nullopt;
}

std::string unreadableReason(const std::string& path) {
    const std::optional<Unreadable> u = unreadable(path);
    return u ? u->reason : std::string();
}

}  // namespace phonalis::detail
