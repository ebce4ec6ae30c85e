/*
 * Finds the first collision among the files a run reads and writes, by turning each path into a
 * comparable location. Inputs and outputs are resolved once up front, then each output is compared
 * with the inputs and the outputs before it, and standard output comes last. A path that cannot be
 * resolved has no location and takes part in no comparison.
 */
#include "output_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace phonalis::scan {

namespace {

// Where a path lands: an existing file by device and inode; a file to be
// created by its folder's device and inode and its name.
struct Location {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // empty for an existing file

    bool operator==(const Location&) const = default;
};

std::optional<Location> existing(const std::string& path) {
    struct stat st {};
    const int status = path == "-" ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st);
    if (status != 0) {
        return std::nullopt;
    }
    return Location{st.st_dev, st.st_ino, {}};
}

// For a new out/a.svg the location is the device and inode of out plus the name a.svg; a bare
// a.svg uses the current folder. The name is what keeps two new files in one folder apart, and it
// also keeps a new file from equalling an existing one, whose name is empty. When the folder is
// missing too, there is no location.
std::optional<Location> planned(const std::string& path) {
    if (auto file = existing(path)) {
        return file;
    }
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
    auto location = existing(folder);
    if (location) {
        location->name = p.filename().string();
    }
    return location;
}

}  // namespace

std::string findOutputClash(const std::vector<std::string>& inputs, const std::vector<PlannedOutput>& outputs) {
    std::vector<std::optional<Location>> in;
    for (const std::string& input : inputs) {
        in.push_back(existing(input));
    }
    std::vector<std::optional<Location>> out;
    for (const PlannedOutput& output : outputs) {
        out.push_back(planned(output.path));
    }
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (!out[o]) {
            continue;
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (in[i] && *in[i] == *out[o]) {
                // The output's own spelling is added only when it differs from the input's, as
                // with a link.
                const std::string via = outputs[o].path == inputs[i] ? "" : " (as " + outputs[o].path + ")";
                return outputs[o].what + " would overwrite the input " + inputs[i] + via;
            }
        }
        for (std::size_t p = 0; p < o; ++p) {
            if (out[p] && *out[p] == *out[o]) {
                return outputs[p].what + " and " + outputs[o].what + " would both be written to " + outputs[o].path;
            }
        }
    }
    struct stat st {};
    // Only a regular file is compared: a terminal or a pipe has no contents that a second writer
    // would replace.
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        const Location stdoutLocation{st.st_dev, st.st_ino, {}};
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (in[i] && *in[i] == stdoutLocation) {
                return "standard output is the input " + inputs[i];
            }
        }
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            if (out[o] && *out[o] == stdoutLocation) {
                return outputs[o].what + " would be written to standard output's file " + outputs[o].path;
            }
        }
    }
    return {};
}

}  // namespace phonalis::scan
