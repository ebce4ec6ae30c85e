#pragma once

#include <string>
#include <vector>

namespace phonalis::scan {

// One file the scan would write and why, for messages: "the plot of a.wav".
struct PlannedOutput {
    std::string path;
    std::string what;
};

// Checks, before anything is written, that no output lands on an input or on
// another output. Files are compared by device and inode (so hard links,
// symbolic links and different spellings of one path are caught); an output
// that does not exist yet by its folder's device and inode and its name.
// Standard output counts as an output when it is a regular file, and "-" as
// an input is standard input. Returns the usage error naming both files, or
// an empty string when every output is safe.
std::string findOutputClash(const std::vector<std::string>& inputs, const std::vector<PlannedOutput>& outputs);

}  // namespace phonalis::scan
